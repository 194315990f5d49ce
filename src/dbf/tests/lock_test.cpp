#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dbf/tests/test_util.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::IndexOrder;
using testing::MakeUserTable;
using testing::MakeUserTableWith;
using testing::OpenUserTable;
using testing::TempDir;

// Runs body in a child process; returns its exit status. The child never returns into
// the test framework.
template <typename Body>
pid_t Spawn(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockTest, TwoProcessesAppendingAtOnceAreBothCounted) {
  TempDir dir;
  MakeUserTable(dir.Path());
  {
    DbfTable init;
    OpenUserTable(init, dir.Path());
  }
  constexpr int kEach = 40;
  int go[2];
  ASSERT_EQ(0, ::pipe(go));
  auto worker = [&](const char* prefix) {
    return Spawn([&, prefix] {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) < 0) return 3;
      DbfTable table;
      OpenUserTable(table, dir.Path());
      for (int i = 0; i < kEach; ++i) {
        AppendUser(table, {prefix, std::string(prefix) + std::to_string(i), "pw"});
      }
      return 0;
    });
  };
  const pid_t a = worker("a");
  const pid_t b = worker("b");
  ::close(go[0]);
  ::close(go[1]);  // both start at once
  EXPECT_EQ(0, Wait(a));
  EXPECT_EQ(0, Wait(b));

  DbfTable table;
  OpenUserTable(table, dir.Path());
  EXPECT_EQ(2 * kEach, table.RecordCount());
  const std::vector<uint8_t> header = testing::ReadFile(dir.File("quillboxuser.dbf"));
  EXPECT_EQ(2u * kEach, header[4] | header[5] << 8);
  std::set<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.insert(table.FieldByName("USERNAME")->AsString());
  }
  EXPECT_EQ(2u * kEach, names.size());
  const std::vector<std::string> keys = IndexOrder(table);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), keys);
}

// The header's count may lag behind records in the file: a record another process has
// written but not yet counted, or a foreign writer. The end-of-file byte of the next
// append once landed on such a record, and opening a table raised the count to the file
// size even while another process was between its slot and its count.
TEST(LockTest, AnAppendNeverOverwritesRecordsTheCountLagsBehind) {
  TempDir dir;
  MakeUserTableWith(dir.Path(), {{"1", "alice", "a"}, {"2", "bob", "b"}});
  const std::string dbf = dir.File("quillboxuser.dbf");
  DbfTable holder;  // keeps bob's slot locked, as an append in flight would
  OpenUserTable(holder, dir.Path());
  ASSERT_TRUE(holder.Locate("USERNAME", "bob", {}));
  holder.Edit();
  std::vector<uint8_t> bytes = testing::ReadFile(dbf);
  bytes[4] = 0;  // the count says no record at all
  testing::WriteFile(dbf, bytes);
  {
    DbfTable table;
    OpenUserTable(table, dir.Path());
    AppendUser(table, {"3", "carol", "c"});
  }
  holder.Cancel();

  const std::vector<uint8_t> after = testing::ReadFile(dbf);
  const size_t header_length = after[8] | after[9] << 8;
  const size_t record_length = after[10] | after[11] << 8;
  EXPECT_EQ(' ', after[header_length + record_length]);  // bob's deletion flag
  EXPECT_EQ(1, after[4] | after[5] << 8);  // bob's slot was locked: the count did not jump
  DbfTable table;
  OpenUserTable(table, dir.Path());
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.push_back(table.FieldByName("USERNAME")->AsString());
  }
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol"}), names);
  for (const char* name : {"alice", "bob", "carol"}) {
    EXPECT_TRUE(table.Locate("USERNAME", name, {})) << name;
  }
  const std::vector<uint8_t> reopened = testing::ReadFile(dbf);
  EXPECT_EQ(3, reopened[4] | reopened[5] << 8);  // nothing in flight: the count caught up
}

TEST(LockTest, EditingARecordAnotherProcessEditsFailsAtOnce) {
  TempDir dir;
  MakeUserTableWith(dir.Path(), {{"1", "alice", "pw"}});
  int locked[2], done[2];
  ASSERT_EQ(0, ::pipe(locked));
  ASSERT_EQ(0, ::pipe(done));
  const pid_t child = Spawn([&] {
    DbfTable table;
    OpenUserTable(table, dir.Path());
    table.First();
    table.Edit();
    if (::write(locked[1], "x", 1) != 1) return 3;
    char c;
    if (::read(done[0], &c, 1) != 1) return 4;
    table.Cancel();
    return 0;
  });
  char c;
  ASSERT_EQ(1, ::read(locked[0], &c, 1));
  {
    DbfTable table;
    OpenUserTable(table, dir.Path());
    table.First();
    try {
      table.Edit();
      ADD_FAILURE() << "edited";
    } catch (const DbfError& e) {
      EXPECT_STREQ("Record locked.", e.what());
    }
    EXPECT_EQ(DataSetState::Browse, table.State());
    try {
      table.Delete();
      ADD_FAILURE() << "deleted";
    } catch (const DbfError& e) {
      EXPECT_STREQ("Record locked.", e.what());
    }
    // Reading and appending are not blocked by the record lock.
    EXPECT_TRUE(table.Locate("USERNAME", "alice", {}));
    AppendUser(table, {"2", "bob", "pw"});
  }
  ASSERT_EQ(1, ::write(done[1], "x", 1));
  EXPECT_EQ(0, Wait(child));
  DbfTable table;
  OpenUserTable(table, dir.Path());
  table.First();
  table.Edit();  // free again
  table.Cancel();
}

TEST(LockTest, TwoCursorsInOneProcessShareTheTable) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable window;
  OpenUserTable(window, dir.Path());
  DbfTable lookups;
  OpenUserTable(lookups, dir.Path());
  AppendUser(window, {"1", "alice", "pw"});
  ASSERT_TRUE(lookups.Locate("USERNAME", "alice", {}));
  window.First();
  window.Edit();
  window.FieldByName("PASSWORD")->SetAsString("changed");
  EXPECT_EQ("pw", lookups.FieldByName("PASSWORD")->AsString());
  window.Post();
  ASSERT_TRUE(lookups.Locate("USERNAME", "alice", {}));
  EXPECT_EQ("changed", lookups.FieldByName("PASSWORD")->AsString());
  // Closing one cursor keeps the other's record lock.
  window.Edit();
  lookups.Close();
  const pid_t child = Spawn([&] {
    DbfTable table;
    OpenUserTable(table, dir.Path());
    table.First();
    try {
      table.Edit();
    } catch (const DbfError&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(0, Wait(child));
  window.Cancel();
}

}  // namespace
}  // namespace quillbox::dbf
