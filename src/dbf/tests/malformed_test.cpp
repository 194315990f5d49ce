/*
 * Damages copies of a good table file and its index file and checks how the engine answers. The
 * fixture builds a 100-user table for each test and keeps the bytes of both files; a test copies
 * one snapshot, alters it, writes the pair back and opens the table again. Depending on the
 * damage, it demands a DbfError, demands correct results, or accepts either. An exception of
 * another type fails the test.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/index_file.h"
#include "dbf/tests/test_util.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::MakeUserTable;
using testing::OpenUserTable;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Bytes = std::vector<uint8_t>;

// Stores v low byte first, so 1000 (0x3E8) becomes E8 03 00 00. The vector is not grown: at + 3
// must already lie inside it.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
  // would reach the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// Byte offset 2048, the tag header the tests damage. Its first four bytes hold the root page's
// number in 512-byte blocks.
constexpr size_t kTagHeader = 4 * 512;

// Opens the table and touches every user through the index and in order.
void UseTable(const std::string& dir) {
  DbfTable table;
  OpenUserTable(table, dir);
  for (int i = 0; i < 100; ++i) table.Locate("USERNAME", "u" + std::to_string(i), {});
  for (table.First(); !table.Eof(); table.Next()) table.FieldByName("USERNAME")->AsString();
  if (IndexFile* index = table.File()->GetIndexByName("USERNAME")) index->DumpKeys();
  AppendUser(table, {"x", "new-user", "pw"});
}

// A 100-user table whose index has an inner root over several leaves.
class MalformedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeUserTable(dir_.Path());
    DbfTable table;
    OpenUserTable(table, dir_.Path());
    for (int i = 0; i < 100; ++i)
      AppendUser(table, {std::to_string(i), "u" + std::to_string(i), "pw"});
    table.Close();
    dbf_ = ReadFile(dir_.File("quillboxuser.dbf"));
    mdx_ = ReadFile(dir_.File("quillboxuser.mdx"));
    root_ = Get32(mdx_, kTagHeader) * 512;
  }
  // Writes both files each time, because the previous case may have changed either one: UseTable,
  // for instance, ends with an append.
  void Restore(const Bytes& dbf, const Bytes& mdx) {
    WriteFile(dir_.File("quillboxuser.dbf"), dbf);
    WriteFile(dir_.File("quillboxuser.mdx"), mdx);
  }

  TempDir dir_;
  Bytes dbf_, mdx_;
  // Byte offset of the root page in mdx_: the key count is at +0, and entries start at +8, each a
  // 4-byte block number followed by a 20-byte key.
  size_t root_ = 0;
};

TEST_F(MalformedTest, DamagedIndexFilesEndInEngineErrors) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const uint32_t first_child = Get32(mdx_, root_ + 8);
  const Case cases[] = {
      {"truncated header", [](Bytes& m) { m.resize(1000); }},
      {"version byte", [](Bytes& m) { m[0] = 9; }},
      {"page size", [](Bytes& m) { m[23] = 0; }},
      {"too many tags", [](Bytes& m) { m[28] = 60; }},
      {"tag header past the end", [](Bytes& m) { Put32(m, 544, 0x00FFFFFF); }},
      {"tag header inside the file header", [](Bytes& m) { Put32(m, 544, 1); }},
      {"root past the end", [](Bytes& m) { Put32(m, kTagHeader, 999999); }},
      {"root in the file header", [](Bytes& m) { Put32(m, kTagHeader, 0); }},
      {"root with too many keys", [this](Bytes& m) { Put32(m, root_, 5000); }},
      {"child past the end", [this](Bytes& m) { Put32(m, root_ + 8, 77777); }},
      {"root pointing at itself",
       [this](Bytes& m) { Put32(m, root_ + 8, static_cast<uint32_t>(root_ / 512)); }},
      {"leaf turned into a cycle",
       [this, first_child](Bytes& m) {
         // The first leaf claims fewer keys and points back at the root as a child.
         const size_t leaf = first_child * 512;
         Put32(m, leaf, 1);
         // This is the second entry's number slot. With one key counted, a number after that key
         // makes the page an inner one, and a descent that trusted it would go round for ever.
         Put32(m, leaf + 8 + 24, static_cast<uint32_t>(root_ / 512));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes mdx = mdx_;
    c.damage(mdx);
    Restore(dbf_, mdx);
    // Which step of UseTable throws does not matter: damage may show at open or only in the
    // search, walk or append.
    EXPECT_THROW(UseTable(dir_.Path()), DbfError);
  }
}

// Damage that leaves every page readable and the keys in order along the leaves, yet
// sends a search past keys that are there: the tree is refused when it is reconciled,
// as the server does when it opens the table.
TEST_F(MalformedTest, TreesThatMisleadASearchAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // A key starts 4 bytes after its block number, hence root_ + 12. The user names start with 'u',
  // so a key of spaces sorts below them and one of 'z' above. Pages span two blocks, so a child
  // number raised by one lands in the middle of a page.
  const Case cases[] = {
      {"parent key below its child's keys",
       [this](Bytes& m) { std::fill_n(m.begin() + static_cast<long>(root_ + 12), 20, ' '); }},
      {"parent key above the next child's keys",
       [this](Bytes& m) { std::fill_n(m.begin() + static_cast<long>(root_ + 12), 20, 'z'); }},
      {"two parent entries for one child",
       [this](Bytes& m) { Put32(m, root_ + 8 + 24, Get32(m, root_ + 8)); }},
      {"child overlapping another page",
       [this](Bytes& m) { Put32(m, root_ + 8 + 24, Get32(m, root_ + 8) + 1); }},
      {"child that is the tag header",
       [this](Bytes& m) { Put32(m, root_ + 8 + 24, kTagHeader / 512); }},
      {"leaf one level deeper than the others",
       [this](Bytes& m) {
         // A new inner page at the end of the file takes the first leaf's place.
         const uint32_t leaf = Get32(m, root_ + 8);
         const size_t page = m.size();
         m.resize(page + 1024, 0);
         // An inner page has one more child than keys, so zero keys with one child is well formed;
         // the fault is the extra level above this leaf.
         Put32(m, page, 0);
         Put32(m, page + 8, leaf);
         Put32(m, root_ + 8, static_cast<uint32_t>(page / 512));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes mdx = mdx_;
    c.damage(mdx);
    Restore(dbf_, mdx);
    // Both passes use the same restored files, so the read-write pass must leave the damage in
    // place for the read-only one to find.
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "read-only" : "read-write");
      DbfTable table;
      table.SetReadOnly(read_only);
      OpenUserTable(table, dir_.Path());
      try {
        if (read_only)
          table.CheckIndexes();
        else
          table.ReconcileIndexes();
        ADD_FAILURE() << "accepted";
      } catch (const DbfError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("is damaged")) << e.what();
      }
    }
  }
}

TEST_F(MalformedTest, AllocationNeverReusesPagesInUse) {
  for (uint32_t blocks : {4u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(blocks);
    Bytes mdx = mdx_;
    // New pages are numbered from this block count: 4 would hand out the tag header's own block,
    // and the other value is 16 blocks short of overflowing 32 bits.
    Put32(mdx, 32, blocks);
    Restore(dbf_, mdx);
    DbfTable table;
    OpenUserTable(table, dir_.Path());
    try {
      for (int i = 100; i < 300; ++i) AppendUser(table, {"n", "u" + std::to_string(i), "pw"});
    } catch (const DbfError&) {
      EXPECT_EQ(0xFFFFFFF0u, blocks);
      table.Cancel();
      continue;
    }
    EXPECT_EQ(4u, blocks);
    // u0 to u99 come from SetUp; a missing one could mean that a new page had overwritten an old
    // one.
    for (int i = 0; i < 300; ++i)
      EXPECT_TRUE(table.Locate("USERNAME", "u" + std::to_string(i), {})) << i;
  }
}

TEST_F(MalformedTest, TagHeaderThatDoesNotFitAPageIsRecalculated) {
  Bytes mdx = mdx_;
  mdx[kTagHeader + 14] = 200;  // 200 entries of 24 bytes cannot fit in a page
  Restore(dbf_, mdx);
  DbfTable table;
  OpenUserTable(table, dir_.Path());
  // 200 * 24 is 4800 bytes, against a page of 1024. Unlike the damage above, this must neither
  // raise an error nor lose a key.
  EXPECT_TRUE(table.Locate("USERNAME", "u42", {}));
  EXPECT_EQ(100u, testing::IndexOrder(table).size());
}

TEST_F(MalformedTest, DamagedTablesEndInEngineErrorsOrReadSafely) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // True when UseTable must throw; false accepts either a DbfError or a run to the end.
    bool error;
  };
  // Bytes 8-9 hold the header length and 10-11 the record length. Descriptors of 32 bytes start at
  // 32, so byte 64 is the first name byte of the second field.
  const Case cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }, true},
      {"bad version", [](Bytes& b) { b[0] = 0x07; }, true},
      {"header length 0", [](Bytes& b) { b[8] = b[9] = 0; }, true},
      // The header record was read past the end of a shorter header area.
      {"header length shorter than the header record",
       [](Bytes& b) {
         b[8] = 20;
         b[9] = 0;
       },
       true},
      {"record length 0", [](Bytes& b) { b[10] = b[11] = 0; }, true},
      {"descriptor without a name", [](Bytes& b) { b[64] = 0; }, true},
      {"unknown type letter", [](Bytes& b) { b[32 + 11] = 'X'; }, true},
      {"record length smaller than the fields",
       [](Bytes& b) {
         b[10] = 5;
         b[11] = 0;
       },
       false},
      {"header length past the end",
       [](Bytes& b) {
         b[8] = 0xFF;
         b[9] = 0xFF;
       },
       false},
      {"field wider than the record", [](Bytes& b) { b[32 + 16] = 255; }, false},
      {"record count nonsense", [](Bytes& b) { Put32(b, 4, 0xFFFFFFFF); }, false},
      {"truncated mid-record", [](Bytes& b) { b.resize(b.size() - 300); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes dbf = dbf_;
    c.damage(dbf);
    Restore(dbf, mdx_);
    if (c.error) {
      EXPECT_THROW(UseTable(dir_.Path()), DbfError);
    } else {
      try {
        UseTable(dir_.Path());
      } catch (const DbfError&) {
      }
    }
  }
}

}  // namespace
}  // namespace quillbox::dbf
