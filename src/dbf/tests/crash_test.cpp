#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/paged_file.h"
#include "dbf/tests/test_util.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::CopyFile;
using testing::IndexOrder;
using testing::MakeUserTable;
using testing::OpenUserTable;
using testing::TempDir;

// Copies the table and its index as they are just before write number `at` of either
// file: what a process killed at that write leaves on disk. Counts the writes it saw.
class SnapshotAtWrite {
 public:
  SnapshotAtWrite(const TempDir& from, const TempDir& to, int at) {
    PagedFile::SetWriteFaultHook([&from, &to, at, this](const std::string&, uint64_t) {
      if (++writes_ == at) {
        for (const char* name : {"quillboxuser.dbf", "quillboxuser.mdx"}) {
          CopyFile(from.File(name), to.File(name));
        }
        taken_ = true;
      }
      return false;
    });
  }
  ~SnapshotAtWrite() { PagedFile::SetWriteFaultHook(nullptr); }
  bool Taken() const { return taken_; }

 private:
  int writes_ = 0;
  bool taken_ = false;
};

// The live user names in record order, and that each is found by its own name.
std::vector<std::string> CheckLiveNames(DbfTable& table) {
  std::vector<std::pair<std::string, int>> live;
  for (table.First(); !table.Eof(); table.Next()) {
    live.emplace_back(table.FieldByName("USERNAME")->AsString(), table.RecNo());
  }
  std::vector<std::string> names;
  for (const auto& [name, rec_no] : live) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.empty()) << "a blank record";
    EXPECT_TRUE(table.Locate("USERNAME", name, {}));
    EXPECT_EQ(rec_no, table.RecNo());
    names.push_back(name);
  }
  return names;
}

// A change cut short at any write leaves a table whose index never selects a record
// that lacks the name searched for, and which opening with reconciliation brings back
// to an index of exactly the live records. Before records were written first, an
// append cut short left a blank record that the index called by the new name, and a
// deletion left a live record the index no longer knew.
TEST(CrashTest, AChangeCutShortAtAnyWriteLeavesAConsistentTable) {
  struct Case {
    const char* name;
    std::function<void(DbfTable&)> change;
  };
  const Case cases[] = {
      {"append",
       [](DbfTable& t) {
         AppendUser(t, {"9", "zed", "zed pw"});
       }},
      {"delete",
       [](DbfTable& t) {
         ASSERT_TRUE(t.Locate("USERNAME", "u3", {}));
         t.Delete();
       }},
      {"rename",
       [](DbfTable& t) {
         ASSERT_TRUE(t.Locate("USERNAME", "u4", {}));
         t.Edit();
         t.FieldByName("USERNAME")->SetAsString("zed");
         t.Post();
       }},
  };
  for (const Case& c : cases) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(c.name) + ", cut at write " + std::to_string(at));
      TempDir live, crashed;
      MakeUserTable(live.Path());
      {
        DbfTable table;
        OpenUserTable(table, live.Path());
        for (int i = 0; i < 6; ++i)
          AppendUser(table, {std::to_string(i), "u" + std::to_string(i), "pw"});
        SnapshotAtWrite snapshot(live, crashed, at);
        c.change(table);
        if (!snapshot.Taken()) break;
      }
      DbfTable table;
      OpenUserTable(table, crashed.Path());
      if (table.Locate("USERNAME", "zed", {})) {
        EXPECT_EQ("zed", table.FieldByName("USERNAME")->AsString());
      }
      table.ReconcileIndexes();
      std::vector<std::string> names = CheckLiveNames(table);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, IndexOrder(table));
      EXPECT_EQ(0u, table.ReconcileIndexes());
      // The name of a record cut short is free again, or held by a whole record.
      if (std::find(names.begin(), names.end(), "zed") == names.end()) {
        AppendUser(table, {"10", "zed", "again"});
        EXPECT_TRUE(table.Locate("USERNAME", "zed", {}));
      }
    }
  }
}

}  // namespace
}  // namespace quillbox::dbf
