/*
 * Checks that a write failing partway through an append, an edit or an index build leaves the
 * table and its index as they were before. A hook installed in PagedFile gets the file name and
 * position of a write and returns true to make it fail; one test fills a small real file system
 * instead. A failed post leaves the dataset in its insert or edit state, so the tests call Cancel
 * before they look at the records again.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/paged_file.h"
#include "dbf/tests/test_util.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::IndexOrder;
using testing::MakeUserTable;
using testing::OpenUserTable;
using testing::ReadFile;
using testing::TempDir;

// Makes writes fail as on a full disk while it lives.
class FailingWrites {
 public:
  // The hook is static state of PagedFile, so it hits every open file, and the tests tell files
  // apart by name. The destructor clears it instead of restoring an earlier one, so two of these
  // must not be nested.
  explicit FailingWrites(PagedFile::WriteFaultHook hook) {
    PagedFile::SetWriteFaultHook(std::move(hook));
  }
  ~FailingWrites() { PagedFile::SetWriteFaultHook(nullptr); }
};

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size check comes first because the unsigned subtraction would wrap around for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the header's update date may differ.
void ExpectSameTable(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  // Stops here on a size mismatch, since the loop and a partly written record both depend on equal
  // lengths. ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(before.size(), after.size());
  std::vector<uint8_t> a = after;
  for (int i = 1; i <= 3; ++i) a[static_cast<size_t>(i)] = before[static_cast<size_t>(i)];
  EXPECT_EQ(before, a);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeUserTable(dir_.Path());
    OpenUserTable(table_, dir_.Path());
    // Fifty keys are more than the 42 that fit in one index page, so the USERNAME tag already has
    // several pages.
    for (int i = 0; i < 50; ++i)
      AppendUser(table_, {std::to_string(i), "u" + std::to_string(i), "pw"});
    dbf_before_ = ReadFile(dir_.File("quillboxuser.dbf"));
    mdx_before_ = ReadFile(dir_.File("quillboxuser.mdx"));
  }

  TempDir dir_;
  DbfTable table_;
  std::vector<uint8_t> dbf_before_, mdx_before_;
};

TEST_F(FaultTest, FailedAppendsRollBackTableAndIndex) {
  // Header of 32 bytes, 11 field descriptors of 32 and one closing byte give 385. With records of
  // 441 bytes, the slot of the 51st record starts at 385 + 50 * 441 = 22435.
  const uint64_t header = 32 + 32 * 11 + 1;
  const uint64_t record_slot = header + 50ull * 441;
  struct Case {
    const char* what;
    PagedFile::WriteFaultHook hook;
    const char* message;
  };
  const Case cases[] = {
      {"record write",
       [=](const std::string& f, uint64_t pos) {
         return EndsWith(f, ".dbf") && pos == record_slot;
       },
       "Error while writing occurred. (Disk full?)"},
      {"header write",
       [](const std::string& f, uint64_t pos) { return EndsWith(f, ".dbf") && pos == 0; },
       "Error while writing occurred. (Disk full?)"},
      {"index write", [](const std::string& f, uint64_t) { return EndsWith(f, ".mdx"); },
       "Error while writing occurred; indexes probably corrupted. (Disk full?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Fails each matching write while it lives, not just the first, so the roll-back and the
      // Cancel below have to cope with a disk that is still full.
      FailingWrites failing(c.hook);
      try {
        AppendUser(table_, {"new", "newcomer", "pw"});
        ADD_FAILURE() << "appended";
      } catch (const DbfWriteError& e) {
        EXPECT_STREQ(c.message, e.what());
      }
      // The failed post keeps the record pending, so the caller can retry or cancel.
      EXPECT_EQ(DataSetState::Insert, table_.State());
      table_.Cancel();
    }
    EXPECT_EQ(50, table_.RecordCount());
    EXPECT_FALSE(table_.Locate("USERNAME", "newcomer", {}));
    ExpectSameTable(dbf_before_, ReadFile(dir_.File("quillboxuser.dbf")));
    EXPECT_EQ(50u, IndexOrder(table_).size());
  }
  // The table takes the append once the disk has room again.
  AppendUser(table_, {"new", "newcomer", "pw"});
  EXPECT_EQ(51, table_.RecordCount());
  EXPECT_TRUE(table_.Locate("USERNAME", "newcomer", {}));
}

// An append into a full index page splits it: it allocates pages, writes the halves,
// the parent and a new root, then the header and the record. A failure at any one of
// those writes used to leave whatever was written before it; the append must instead
// leave the table and its index as they were, and the next append must succeed.
TEST(FaultMidwayTest, AppendFailingAtAnyWriteOfAPageSplitLeavesTableAndIndexIntact) {
  // USERNAME keys of 20 bytes fill a page with 42 entries: the next key splits it.
  std::vector<std::string> names;
  // Three-digit numbers make string order equal insertion order, so names can be compared with the
  // index order directly. "newcomer" sorts before all of them.
  for (int i = 0; i < 42; ++i) names.push_back("user" + std::to_string(100 + i));
  auto make_full_page = [&](const std::string& dir, DbfTable& table) {
    MakeUserTable(dir);
    OpenUserTable(table, dir);
    for (int i = 0; i < 42; ++i) AppendUser(table, {std::to_string(i), names[i], "pw"});
  };

  int writes = 0;
  {
    TempDir probe_dir;
    DbfTable probe;
    make_full_page(probe_dir.Path(), probe);
    // Returns false, so nothing fails and the writes are only counted. It is installed after the
    // page is full and, being declared after probe, removed before probe closes, so the count
    // covers just the append.
    FailingWrites counting([&](const std::string&, uint64_t) {
      ++writes;
      return false;
    });
    AppendUser(probe, {"new", "newcomer", "pw"});
  }
  // A low count would mean that no split took place, and the loop below would then prove little.
  ASSERT_GT(writes, 5);

  // Each case starts from a full page: a roll-back after the key went in keeps the
  // split (pages are never merged), so the next append would not split again.
  for (int failing = 1; failing <= writes; ++failing) {
    SCOPED_TRACE("write " + std::to_string(failing) + " of " + std::to_string(writes));
    TempDir dir;
    DbfTable fresh_table;
    make_full_page(dir.Path(), fresh_table);
    const std::vector<std::string> order = IndexOrder(fresh_table);
    ASSERT_EQ(names, order);
    {
      int seen = 0;
      // Fails exactly one write and lets the later ones through, those of the roll-back included.
      // With failing = 3, calls 1 and 2 pass, call 3 fails and call 4 onwards pass. The counter is
      // declared first because the hook holds a reference to it.
      FailingWrites failing_once([&](const std::string&, uint64_t) { return ++seen == failing; });
      EXPECT_THROW(AppendUser(fresh_table, {"new", "newcomer", "pw"}), DbfWriteError);
      fresh_table.Cancel();
    }
    EXPECT_EQ(42, fresh_table.RecordCount());
    EXPECT_EQ(order, IndexOrder(fresh_table));
    EXPECT_FALSE(fresh_table.Locate("USERNAME", "newcomer", {}));
    // Searching walks down from the root, so this catches a damaged parent page that a walk over
    // the leaves could miss.
    for (const std::string& name : names) {
      EXPECT_TRUE(fresh_table.Locate("USERNAME", name, {})) << name;
    }
    AppendUser(fresh_table, {"new", "newcomer", "pw"});
    fresh_table.Close();
    // A second table object reads the files afresh, so the 42 + 1 records are checked as stored
    // and not as cached.
    DbfTable reopened;
    OpenUserTable(reopened, dir.Path());
    EXPECT_EQ(43, reopened.RecordCount());
    EXPECT_EQ(43u, IndexOrder(reopened).size());
    EXPECT_TRUE(reopened.Locate("USERNAME", "newcomer", {}));
  }
}

TEST_F(FaultTest, FailedEditKeepsTheRecordAndItsKey) {
  ASSERT_TRUE(table_.Locate("USERNAME", "u7", {}));
  const int rec_no = table_.RecNo();
  table_.Edit();
  table_.FieldByName("USERNAME")->SetAsString("renamed");
  {
    // Lets index writes and the header at position 0 through and fails only record writes, so a
    // key already changed to "renamed" has to be changed back.
    FailingWrites failing(
        [](const std::string& f, uint64_t pos) { return EndsWith(f, ".dbf") && pos > 0; });
    EXPECT_THROW(table_.Post(), DbfWriteError);
  }
  EXPECT_EQ(DataSetState::Edit, table_.State());
  table_.Cancel();
  EXPECT_TRUE(table_.Locate("USERNAME", "u7", {}));
  EXPECT_EQ(rec_no, table_.RecNo());
  EXPECT_FALSE(table_.Locate("USERNAME", "renamed", {}));
  ExpectSameTable(dbf_before_, ReadFile(dir_.File("quillboxuser.dbf")));
}

TEST_F(FaultTest, TagThatCannotBeMadeOrFilledLeavesNoTagBehind) {
  // An index file that exists but lacks the USERNAME tag: the tag is added to it.
  table_.Close();
  const std::string mdx = dir_.File("quillboxuser.mdx");
  ASSERT_EQ(0, std::remove(mdx.c_str()));
  {
    DbfTable other;
    other.SetFilePath(dir_.Path());
    other.SetTableName("quillboxuser.dbf");
    other.AddIndexDef("NAMETAG", "NAME", {});
    other.Open();
  }
  const std::vector<uint8_t> without_tag = ReadFile(mdx);
  // New pages go to the end of the file, 1024 bytes each: the tag header at end, the root at end +
  // 1024, and the first page of a split at end + 2048. The 50 keys overflow a page of 42, so the
  // third case is reached.
  const uint64_t end = without_tag.size();
  struct Case {
    const char* what;
    uint64_t first_failing;
  };
  const Case cases[] = {
      {"tag header page", end},
      {"root page", end + 1024},
      {"page split while filling", end + 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round ended by adding the tag successfully, so each case needs the file without
    // it again.
    testing::WriteFile(mdx, without_tag);
    {
      FailingWrites failing([&](const std::string& f, uint64_t pos) {
        return EndsWith(f, ".mdx") && pos >= c.first_failing;
      });
      // Declared after the hook, so it is also destroyed while writes still fail.
      DbfTable table;
      EXPECT_THROW(OpenUserTable(table, dir_.Path()), DbfWriteError);
      EXPECT_FALSE(table.Active());
    }
    DbfTable table;
    // A half-made tag left behind would be found by name here and taken as complete; all 50 keys
    // show that it was built anew.
    OpenUserTable(table, dir_.Path());
    EXPECT_EQ(50u, IndexOrder(table).size());
    EXPECT_TRUE(table.Locate("USERNAME", "u49", {}));
    EXPECT_NE(nullptr, table.File()->GetIndexByName("NAMETAG"));
  }
}

TEST_F(FaultTest, AppendOnAFullFileSystemLeavesAConsistentTable) {
  TempDir mount_point;
  const std::string mount =
      "mount -t tmpfs -o size=64k tmpfs '" + mount_point.Path().string() + "' 2>/dev/null";
  if (testing::RunCommand(mount, nullptr) != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  // Declared after mount_point and before the tables, so on every way out the tables close first,
  // then the file system is unmounted, and only then does the directory go.
  struct Unmount {
    std::string path;
    ~Unmount() { testing::RunCommand("umount '" + path + "'", nullptr); }
  } unmount{mount_point.Path()};
  MakeUserTable(mount_point.Path());
  DbfTable table;
  OpenUserTable(table, mount_point.Path());
  int appended = 0;
  // Records of 441 bytes fit at most 147 times into 64 KiB even without an index, so 1000 is out
  // of reach. On the failure appended keeps the number of successes: if user90 fails, it is 90.
  for (; appended < 1000; ++appended) {
    try {
      AppendUser(table, {"id", "user" + std::to_string(appended), "pw"});
    } catch (const DbfWriteError&) {
      table.Cancel();
      break;
    }
  }
  ASSERT_LT(appended, 1000) << "the file system never filled up";
  table.Close();
  DbfTable reopened;
  OpenUserTable(reopened, mount_point.Path());
  EXPECT_EQ(appended, reopened.RecordCount());
  for (int i = 0; i < appended; ++i) {
    EXPECT_TRUE(reopened.Locate("USERNAME", "user" + std::to_string(i), {})) << i;
  }
  EXPECT_EQ(static_cast<size_t>(appended), IndexOrder(reopened).size());
}

}  // namespace
}  // namespace quillbox::dbf
