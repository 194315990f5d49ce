/*
 * Tests the production index of the user table: the bytes of a new index file, key order and page
 * splits, deletion, unique keys, collation by language driver, and what an open does when the
 * index is missing, mismatched or cannot be built. Most tests work through DbfTable and read the
 * result back with IndexOrder or Locate. Where the stored form matters, they read the files
 * themselves and pick numbers out with Get16 and Get32. Opening the table with its index
 * definition is what creates the USERNAME tag.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/index_file.h"
#include "dbf/tests/test_util.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::FileSizeOf;
using testing::IndexOrder;
using testing::MakeUserTable;
using testing::MakeUserTableWith;
using testing::OpenUserTable;
using testing::ReadFile;
using testing::TempDir;

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  // Lowest byte first. The top byte is widened to uint32_t before the shift, since as an int it
  // could run into the sign bit. The caller must ensure that at + 3 lies inside b.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

std::string Name(int i) {
  char buf[16];
  // Zero padding makes string order equal number order: u007 comes before u030, where u7 would
  // come after u30. This holds up to 999, and the tests stay below 500.
  std::snprintf(buf, sizeof buf, "u%03d", i);
  return buf;
}

TEST(IndexTest, MissingIndexIsCreatedWithTheStandardHeader) {
  TempDir dir;
  MakeUserTable(dir.Path());
  {
    // The inner scope closes the table before its files are read.
    DbfTable table;
    OpenUserTable(table, dir.Path());
  }
  const std::vector<uint8_t> mdx = ReadFile(dir.File("quillboxuser.mdx"));
  // Eight blocks of 512 bytes, the same 8 that is checked at offset 32. It also keeps the fixed
  // offsets below inside the vector.
  ASSERT_GE(mdx.size(), 4096u);
  EXPECT_EQ(2, mdx[0]);
  EXPECT_EQ("quillboxuser", std::string(reinterpret_cast<const char*>(&mdx[4])));
  // Page size in blocks of 512 bytes; 2 * 512 is the 1024 on the next line.
  EXPECT_EQ(2, Get16(mdx, 20));
  EXPECT_EQ(1024, Get16(mdx, 22));
  EXPECT_EQ(1, mdx[24]);
  EXPECT_EQ(48, mdx[25]);
  EXPECT_EQ(32, mdx[26]);
  EXPECT_EQ(1, Get16(mdx, 28));
  EXPECT_EQ(0x57, mdx[31]);
  EXPECT_EQ(8u, Get32(mdx, 32));
  EXPECT_EQ(1, mdx[529]);
  // Tag entry.
  EXPECT_EQ(4u, Get32(mdx, 544));
  EXPECT_EQ("USERNAME", std::string(reinterpret_cast<const char*>(&mdx[548])));
  EXPECT_EQ(0x10, mdx[559]);
  EXPECT_EQ(2, mdx[563]);
  EXPECT_EQ('C', mdx[564]);
  // Tag header at block 4.
  const size_t th = 4 * 512;
  // The root page starts at block 6, byte 3072, and with its 1024 bytes ends the file at 4096.
  EXPECT_EQ(6u, Get32(mdx, th));
  EXPECT_EQ(4u, Get32(mdx, th + 4));
  EXPECT_EQ(0x70, mdx[th + 8]);
  EXPECT_EQ('C', mdx[th + 9]);
  EXPECT_EQ(20, Get16(mdx, th + 12));
  // An entry takes 24 bytes, the 20-byte key and a 4-byte number. After 8 bytes of page header, 42
  // entries end at 8 + 42 * 24 = 1016; a 43rd would need 1040 and not fit.
  EXPECT_EQ(42, Get16(mdx, th + 14));
  EXPECT_EQ(24, Get16(mdx, th + 18));
  EXPECT_EQ(2, Get16(mdx, th + 20));
  EXPECT_EQ(0x21, mdx[th + 23]);
  EXPECT_EQ("USERNAME", std::string(reinterpret_cast<const char*>(&mdx[th + 24])));
  EXPECT_EQ(1, mdx[th + 246]);
  // Table header: production index flag.
  EXPECT_EQ(1, ReadFile(dir.File("quillboxuser.dbf"))[28]);
}

TEST(IndexTest, HundredUsersSplitTheRootAndStayInKeyOrder) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable table;
  OpenUserTable(table, dir.Path());
  std::vector<int> order(100);
  for (int i = 0; i < 100; ++i) order[static_cast<size_t>(i)] = i;
  // The fixed seed gives the same insertion order on each run, so a failure can be repeated.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) AppendUser(table, {std::to_string(i), Name(i), "pw"});
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(Name(i));
  EXPECT_EQ(expected, IndexOrder(table));
  // The root is an inner page now.
  const std::vector<uint8_t> mdx = ReadFile(dir.File("quillboxuser.mdx"));
  // A new index has its root at block 6. One hundred keys do not fit in 42 entries, so a page
  // above the leaves must have become the root.
  EXPECT_NE(6u, Get32(mdx, 4 * 512));
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(table.Locate("USERNAME", Name(i), {}));
    EXPECT_EQ(std::to_string(i), table.FieldByName("ID")->AsString());
  }
}

TEST(IndexTest, SequentialAndReverseInsertsBuildDeepTrees) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    TempDir dir;
    MakeUserTable(dir.Path());
    DbfTable table;
    OpenUserTable(table, dir.Path());
    for (int k = 0; k < 500; ++k) {
      // Forward, each key lands at the right edge of the tree; reversed, at the left edge,
      // starting with 499. The two directions thus split pages at opposite ends, and 500 keys need
      // at least 12 leaves.
      const int i = reverse ? 499 - k : k;
      AppendUser(table, {std::to_string(i), Name(i), "pw"});
    }
    const std::vector<std::string> keys = IndexOrder(table);
    // Checked before the order, because a list that had lost keys would still be sorted.
    ASSERT_EQ(500u, keys.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

TEST(IndexTest, DeleteRemovesTheKeyAndTheNameCanBeReused) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable table;
  OpenUserTable(table, dir.Path());
  for (int i = 0; i < 60; ++i) AppendUser(table, {std::to_string(i), Name(i), "pw"});
  ASSERT_TRUE(table.Locate("USERNAME", Name(30), {}));
  table.Delete();
  EXPECT_FALSE(table.Locate("USERNAME", Name(30), {}));
  EXPECT_EQ(59u, IndexOrder(table).size());
  AppendUser(table, {"again", Name(30), "new"});
  ASSERT_TRUE(table.Locate("USERNAME", Name(30), {}));
  EXPECT_EQ("again", table.FieldByName("ID")->AsString());
  // A deleted record keeps its slot and still counts, and the append does not take the slot over:
  // 60 + 1 = 61.
  EXPECT_EQ(61, table.RecordCount());
}

TEST(IndexTest, DeletingEveryUserLeavesAnEmptyIndexThatNeverShrinks) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable table;
  OpenUserTable(table, dir.Path());
  for (int i = 0; i < 90; ++i) AppendUser(table, {std::to_string(i), Name(i), "pw"});
  // Taken with 90 keys, which need several pages, so pages that run empty are part of the test.
  const uint64_t size = FileSizeOf(dir.File("quillboxuser.mdx"));
  table.First();
  while (!table.IsEmpty()) table.Delete();
  EXPECT_TRUE(IndexOrder(table).empty());
  EXPECT_EQ(size, FileSizeOf(dir.File("quillboxuser.mdx")));
  // The emptied tree still takes new keys in order.
  for (int i : {5, 3, 9}) AppendUser(table, {std::to_string(i), Name(i), "pw"});
  EXPECT_EQ((std::vector<std::string>{Name(3), Name(5), Name(9)}), IndexOrder(table));
}

TEST(IndexTest, ShrunkLeavesKeepZeroAfterTheirLastEntry) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable table;
  OpenUserTable(table, dir.Path());
  for (int i = 0; i < 10; ++i) AppendUser(table, {std::to_string(i), Name(i), "pw"});
  // Removes the last, a middle and the first entry, so entries move up from different positions.
  for (int i : {9, 4, 0}) {
    ASSERT_TRUE(table.Locate("USERNAME", Name(i), {}));
    table.Delete();
  }
  // Closed first, so the page read below is the one on disk.
  table.Close();
  const std::vector<uint8_t> mdx = ReadFile(dir.File("quillboxuser.mdx"));
  const size_t root = 6 * 512;
  const uint32_t n = Get32(mdx, root);
  EXPECT_EQ(7u, n);
  // Ten keys never split the root, so it is still at block 6. With n = 7 the place of an eighth
  // entry is 3072 + 8 + 24 * 7 = 3248, and its first four bytes must be zero.
  EXPECT_EQ(0u, Get32(mdx, root + 8 + 24 * n));
}

TEST(IndexTest, KeyViolationsLeaveTableAndIndexUnchanged) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable table;
  OpenUserTable(table, dir.Path());
  AppendUser(table, {"1", "alice", "a"});
  AppendUser(table, {"2", "bob", "b"});
  const std::vector<uint8_t> dbf_before = ReadFile(dir.File("quillboxuser.dbf"));
  const std::vector<uint8_t> mdx_before = ReadFile(dir.File("quillboxuser.mdx"));
  const std::string expected =
      "Key violation. (Key already present in file).\r\nIndex: USERNAME\r\nRecord=1 Key='alice'.";

  try {
    // The message names the record that already holds the key, record 1, and not the one being
    // added.
    AppendUser(table, {"3", "alice", "c"});
    ADD_FAILURE() << "appended";
  } catch (const DbfError& e) {
    EXPECT_EQ(expected, e.what());
  }
  EXPECT_EQ(DataSetState::Insert, table.State());
  table.Cancel();

  ASSERT_TRUE(table.Locate("USERNAME", "bob", {}));
  table.Edit();
  // The same clash by way of an edit: the key of bob must survive as well as that of alice.
  table.FieldByName("USERNAME")->SetAsString("alice");
  try {
    table.Post();
    ADD_FAILURE() << "posted";
  } catch (const DbfError& e) {
    EXPECT_EQ(expected, e.what());
  }
  EXPECT_EQ(DataSetState::Edit, table.State());
  table.Cancel();
  EXPECT_EQ("bob", table.FieldByName("USERNAME")->AsString());
  // Only the header date may differ.
  std::vector<uint8_t> dbf_after = ReadFile(dir.File("quillboxuser.dbf"));
  for (int i = 1; i <= 3; ++i)
    dbf_after[static_cast<size_t>(i)] = dbf_before[static_cast<size_t>(i)];
  EXPECT_EQ(dbf_before, dbf_after);
  // Compared without any exception, as a refused key must not touch a single byte of the index.
  EXPECT_EQ(mdx_before, ReadFile(dir.File("quillboxuser.mdx")));
}

TEST(IndexTest, RenamingToItselfOrEditingOtherFieldsLeavesTheIndexAlone) {
  TempDir dir;
  MakeUserTable(dir.Path());
  DbfTable table;
  OpenUserTable(table, dir.Path());
  AppendUser(table, {"1", "alice", "a"});
  const std::vector<uint8_t> mdx_before = ReadFile(dir.File("quillboxuser.mdx"));
  // Edits alice, the record the append left current.
  table.Edit();
  table.FieldByName("USERNAME")->SetAsString("alice");
  table.FieldByName("PASSWORD")->SetAsString("changed");
  table.Post();
  // The record changed but its key did not, so the index must stay the same byte for byte.
  EXPECT_EQ(mdx_before, ReadFile(dir.File("quillboxuser.mdx")));
  table.Edit();
  table.FieldByName("USERNAME")->SetAsString("alicia");
  table.Post();
  // One entry only: the old key has to go when the new one comes in.
  EXPECT_EQ((std::vector<std::string>{"alicia"}), IndexOrder(table));
}

TEST(IndexTest, CaseFoldingDriverMakesCaseVariantsOneKey) {
  struct Case {
    uint8_t driver;
    bool both_allowed;
  };
  // Under 0x61 and 0x62 "Alice" and "alice" are the same key and the second append is refused; the
  // other drivers keep them apart.
  for (const Case& c : {Case{0x61, false}, Case{0x62, false}, Case{0x57, true}, Case{0x03, true},
                        Case{0x58, true}}) {
    SCOPED_TRACE(int{c.driver});
    TempDir dir;
    MakeUserTable(dir.Path(), c.driver);
    DbfTable table;
    OpenUserTable(table, dir.Path());
    AppendUser(table, {"1", "Alice", "a"});
    if (c.both_allowed) {
      EXPECT_NO_THROW(AppendUser(table, {"2", "alice", "b"}));
    } else {
      EXPECT_THROW(AppendUser(table, {"2", "alice", "b"}), DbfError);
      // Drops the refused insert, which is still pending.
      table.Cancel();
    }
  }
}

TEST(IndexTest, DbWinWe0OrdersLowerBeforeUpper) {
  TempDir dir;
  MakeUserTable(dir.Path(), 0x58);
  DbfTable table;
  OpenUserTable(table, dir.Path());
  for (const char* name : {"B", "b", "A", "a", "Zed", "\xE1"}) AppendUser(table, {"1", name, "p"});
  // Plain byte order would give A, B, Zed, a, b, \xE1. Here letters are grouped first and case
  // decides only between equal letters, with \xE1 sorted among the forms of a.
  EXPECT_EQ((std::vector<std::string>{"a", "A", "\xE1", "b", "B", "Zed"}), IndexOrder(table));
}

TEST(IndexTest, DuplicatesAlreadyInTheTableIndexOnlyTheFirst) {
  TempDir dir;
  MakeUserTable(dir.Path());
  {
    // Without the index definition nothing stops duplicates.
    DbfTable table;
    table.SetFilePath(dir.Path());
    table.SetTableName("quillboxuser.dbf");
    table.Open();
    AppendUser(table, {"1", "dup", "first"});
    AppendUser(table, {"2", "dup", "second"});
  }
  DbfTable table;
  OpenUserTable(table, dir.Path());
  // Filling the new tag skips the second "dup" instead of failing the open, and records are taken
  // in table order, so the first one gets the key.
  ASSERT_TRUE(table.Locate("USERNAME", "dup", {}));
  EXPECT_EQ("first", table.FieldByName("PASSWORD")->AsString());
  EXPECT_EQ(1u, IndexOrder(table).size());
}

TEST(IndexTest, IndexCreationErrorsFailTheOpenAndLeaveNoFile) {
  struct Case {
    std::vector<FieldSpec> fields;
    std::string message;
  };
  const Case cases[] = {
      {{{"NAME", 'C', 10}}, "Index based on unknown field \"USERNAME\"."},
      {{{"USERNAME", 'D', 8}}, "Invalid index type: can only be string or float."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    // The first table has no USERNAME field at all; the second has one, but of type 'D', which
    // cannot be a key.
    CreateTable(dir.File("quillboxuser.dbf"), c.fields, 0x57);
    DbfTable table;
    testing::ConfigureUserTable(table, dir.Path());
    try {
      table.Open();
      ADD_FAILURE() << "opened";
    } catch (const DbfError& e) {
      EXPECT_EQ(c.message, e.what());
    }
    EXPECT_FALSE(table.Active());
    // The open fails as a whole and removes the file it began, so a later open does not meet a
    // half-made index.
    EXPECT_FALSE(testing::Exists(dir.File("quillboxuser.mdx")));
  }
}

TEST(IndexTest, IndexFlagWithoutFileIsClearedAndTheIndexRebuilt) {
  TempDir dir;
  MakeUserTableWith(dir.Path(), {{"1", "alice", "a"}});
  // Byte 28 of the table header still says that an index exists, although its file is now gone.
  ASSERT_EQ(0, std::remove(dir.File("quillboxuser.mdx").c_str()));
  {
    // Without an index definition the flag is only cleared.
    DbfTable table;
    table.SetFilePath(dir.Path());
    table.SetTableName("quillboxuser.dbf");
    table.Open();
  }
  // The open succeeds and writes the cleared flag to disk. The next open has the index definition,
  // builds the file again and sets the flag back to 1.
  EXPECT_EQ(0, ReadFile(dir.File("quillboxuser.dbf"))[28]);
  DbfTable table;
  OpenUserTable(table, dir.Path());
  EXPECT_EQ(1, ReadFile(dir.File("quillboxuser.dbf"))[28]);
  EXPECT_TRUE(table.Locate("USERNAME", "alice", {}));
}

TEST(IndexTest, MismatchedLanguageDriverDropsTheIndex) {
  TempDir dir;
  MakeUserTableWith(dir.Path(), {{"1", "alice", "a"}});
  std::vector<uint8_t> mdx = ReadFile(dir.File("quillboxuser.mdx"));
  // Byte 31 holds the language driver, 0x57 in a new index, so this value no longer agrees with
  // the table's.
  mdx[31] = 0x1B;
  testing::WriteFile(dir.File("quillboxuser.mdx"), mdx);
  DbfTable table;
  OpenUserTable(table, dir.Path());
  // The index is left out and, despite the index definition, not built again. Locate still finds
  // alice by going through the records.
  EXPECT_EQ(nullptr, table.File()->GetIndexByName("USERNAME"));
  EXPECT_TRUE(table.Locate("USERNAME", "alice", {}));  // linear
}

}  // namespace
}  // namespace quillbox::dbf
