/*
 * Reads stored sample tables and compares them with what Python scripts report about the same
 * data, then checks the indexes against the records. The first tests go through DbfTable on the
 * user table layout; the foreign ones use tables and indexes that came with the samples, the last
 * two straight through DbfFile and IndexFile. Each case works on a copy in its own temporary
 * directory, because opening a table can create or change files.
 */
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/index_file.h"
#include "dbf/tests/test_util.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf {
namespace {

using testing::CopyFile;
using testing::FixturePath;
using testing::RunCommand;
using testing::TempDir;

// This order fixes the form of a line built by ReadAll and must match the script's output. The
// user test relies on it when it takes parts 0, 1 and 2 as ID, USERNAME and PASSWORD.
const char* const kUserFields[] = {"ID",        "USERNAME",  "PASSWORD",   "NAME",
                                   "HOMEDIR",   "CANDELDIR", "CANDELFILE", "CANCREADIR",
                                   "CANUPLOAD", "CANDOWNL",  "CANCHGDIR"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break and yields no empty line after a final one: "a\nb\n" becomes two
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Python(const std::string& script, const std::string& arg) {
  std::string out;
  const int rc = RunCommand(
      std::string(QB_PYTHON) + " " + QB_TOOLS_SCRIPTS + "/" + script + " '" + arg + "'", &out);
  // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value. The
  // script's output is shown on failure.
  EXPECT_EQ(0, rc) << out;
  return out;
}

// Every record of the open dataset (deleted ones shown) in the expected script's form.
std::vector<std::string> ReadAll(DbfTable& table) {
  std::vector<std::string> lines;
  for (table.First(); !table.Eof(); table.Next()) {
    const auto& file = *table.File();
    // The raw record is read besides the fields because its first byte is the deletion mark, '*'
    // for a deleted record.
    std::vector<uint8_t> record(file.RecordBufferSize());
    table.File()->ReadRecordAt(static_cast<uint32_t>(table.RecNo()), record.data());
    std::string line(1, static_cast<char>(record[0]));
    for (size_t i = 0; i < std::size(kUserFields); ++i) {
      // The mark is followed by the ID without a separator, and \x1f stands between fields, so a
      // live user reads " 1\x1falice\x1f...".
      if (i > 0) line += '\x1f';
      line += table.FieldByName(kUserFields[i])->AsString();
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(FixturesTest, UserTablesReadAsTheirDescriptionsAndEveryUserIsFound) {
  struct Case {
    const char* name;
    bool can_modify;
  };
  const Case cases[] = {{"quillboxuser", true},       {"quillboxuser-cp850", false},
                        {"quillboxuser-ld61", true},  {"quillboxuser-deleted", true},
                        {"quillboxuser-numid", true}, {"quillboxuser-many", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the table is copied, so the first open finds no index and has to create one, even for
    // the table that cannot be modified.
    CopyFile(FixturePath(std::string("dbase/") + c.name + ".dbf"), dir.File("quillboxuser.dbf"));
    const std::vector<std::string> expected =
        Lines(Python("expected_users.py", FixturePath(std::string("dbase/") + c.name + ".json")));
    DbfTable table;
    testing::ConfigureUserTable(table, dir.Path());
    // Set before the open, so that the deleted records the script lists are visited as well.
    table.SetShowDeleted(true);
    table.Open();
    EXPECT_EQ(c.can_modify, table.CanModify());
    EXPECT_EQ(expected, ReadAll(table));
    table.Close();

    // The index was created at the first open; every live user is found through it.
    ASSERT_TRUE(testing::Exists(dir.File("quillboxuser.mdx")));
    table.SetShowDeleted(false);
    table.Open();
    for (const std::string& line : expected) {
      // Deleted records are hidden after the reopen and have no key to be found by.
      if (line[0] == '*') continue;
      const std::string name = Lines(std::string(line).replace(0, 1, "").append("\n")).front();
      std::vector<std::string> parts;
      std::istringstream in(line.substr(1));
      // Empty fields in the middle still give a part, so the positions hold: " 7\x1fbob\x1fpw"
      // gives 7, bob, pw.
      for (std::string part; std::getline(in, part, '\x1f');) parts.push_back(part);
      SCOPED_TRACE(parts[1]);
      ASSERT_TRUE(table.Locate("USERNAME", parts[1], LocateOption::CaseInsensitive));
      // Comparing ID and PASSWORD shows that the search stopped on the right record and not just
      // on some match.
      EXPECT_EQ(parts[0], table.FieldByName("ID")->AsString());
      EXPECT_EQ(parts[2], table.FieldByName("PASSWORD")->AsString());
    }
  }
}

TEST(FixturesTest, DeletedDuplicateIsNotInTheDistinctTag) {
  TempDir dir;
  CopyFile(FixturePath("dbase/quillboxuser-deleted.dbf"), dir.File("quillboxuser.dbf"));
  DbfTable table;
  testing::OpenUserTable(table, dir.Path());
  IndexFile* index = table.File()->GetIndexByName("USERNAME");
  ASSERT_NE(nullptr, index);
  std::vector<uint32_t> records;
  for (const auto& [key, rec_no] : index->DumpKeys()) records.push_back(rec_no);
  // The dump is in key order, not record order, hence 4 before 3. Record 2 is absent, so the name
  // leads to the live record 4 and the deleted one does not block it.
  EXPECT_EQ((std::vector<uint32_t>{1, 4, 3}), records);
  ASSERT_TRUE(table.Locate("USERNAME", "bob", {}));
  EXPECT_EQ(4, table.RecNo());
}

struct ForeignCase {
  const char* dir;
  const char* table;
  bool index_usable;  // false: the index is dropped (language driver mismatch)
};

const ForeignCase kForeign[] = {
    {"dbase5", "ACCT_REC", true}, {"dbase5", "NAMES", true},    {"dbase5", "EMPLOYEE", true},
    {"dbase5", "TESTGEN", true},  {"xbase64", "XBUSERS", true}, {"xbase64", "XBUNIQ", true},
    {"xbase64", "XBDEEP", true},  {"xbase64", "QBMANY", false},
};

TEST(FixturesTest, ForeignTablesReadLikeAnIndependentReader) {
  for (const ForeignCase& c : kForeign) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const std::string base = std::string("dbase-foreign/") + c.dir + "/" + c.table;
    // The upper-case names are kept, so the open also has to find the .MDX that belongs to a .DBF.
    CopyFile(FixturePath(base + ".DBF"), dir.File(std::string(c.table) + ".DBF"));
    CopyFile(FixturePath(base + ".MDX"), dir.File(std::string(c.table) + ".MDX"));
    const std::vector<std::string> expected =
        Lines(Python("dump_dbf.py", FixturePath(base + ".DBF")));

    DbfTable table;
    table.SetFilePath(dir.Path());
    table.SetTableName(std::string(c.table) + ".DBF");
    table.SetShowDeleted(true);
    table.Open();
    // The script lists live records first and deleted ones after them, while the table mixes them
    // in record order; hence two lists joined at the end.
    std::vector<std::string> live, deleted;
    for (table.First(); !table.Eof(); table.Next()) {
      std::vector<uint8_t> record(table.File()->RecordBufferSize());
      table.File()->ReadRecordAt(static_cast<uint32_t>(table.RecNo()), record.data());
      std::string line(1, static_cast<char>(record[0]));
      bool first = true;
      for (const FieldDef& def : table.File()->FieldDefinitions()) {
        // Only character fields are compared. As others are skipped, a flag and not the field
        // number decides whether a separator is due.
        if (def.native_field_type_ != 'C') continue;
        if (!first) line += '\x1f';
        first = false;
        line += table.FieldByName(def.field_name_)->AsString();
      }
      (line[0] == '*' ? deleted : live).push_back(line);
    }
    live.insert(live.end(), deleted.begin(), deleted.end());
    EXPECT_EQ(expected, live);
    // With a mismatched language driver the open still succeeds, just without an index file.
    EXPECT_EQ(c.index_usable, table.File()->MdxFile() != nullptr);
  }
}

// Opens a copy of the foreign table and its index in dir.
void OpenForeignCopy(const ForeignCase& c, const TempDir& dir, PagedFileMode mode, DbfFile& file) {
  const std::string base = std::string("dbase-foreign/") + c.dir + "/" + c.table;
  // Both files must be in place before Open, which looks for the index beside the table. Callers
  // declare dir before file, so the file is closed before its directory goes.
  CopyFile(FixturePath(base + ".DBF"), dir.File("t.dbf"));
  CopyFile(FixturePath(base + ".MDX"), dir.File("t.mdx"));
  file.SetFileName(dir.File("t.dbf"));
  file.SetMode(mode);
  file.Open();
}

TEST(FixturesTest, EveryKeyOfForeignCharacterTagsIsFoundThroughTheIndex) {
  for (const ForeignCase& c : kForeign) {
    if (!c.index_usable) continue;
    SCOPED_TRACE(c.table);
    TempDir dir;
    DbfFile file;
    OpenForeignCopy(c, dir, PagedFileMode::ReadOnly, file);
    IndexFile* index = file.MdxFile();
    ASSERT_NE(nullptr, index);
    int checked_tags = 0;
    for (const std::string& tag : index->GetIndexNames()) {
      // Selects the tag that ExtractKey, KeyType, DumpKeys and SearchKey work on from here, so it
      // must come before them.
      index->SetIndexName(tag);
      std::vector<uint8_t> key;
      std::vector<uint8_t> record(file.RecordBufferSize());
      try {
        ASSERT_TRUE(file.ReadRecordAt(1, record.data()));
        // A trial on record 1: a key expression that cannot be evaluated throws here, and the tag
        // is skipped.
        key = index->ExtractKey(record.data());
      } catch (const DbfError&) {
        continue;  // an expression this engine does not evaluate
      }
      if (index->KeyType() != 'C') continue;
      SCOPED_TRACE(tag);
      ++checked_tags;
      const auto keys = index->DumpKeys();
      for (size_t i = 1; i < keys.size(); ++i) {
        // Neighbours may be equal, since a tag need not be unique, but a key must never sort after
        // the next one under the tag's own collation.
        EXPECT_LE(CompareKeys(reinterpret_cast<const uint8_t*>(keys[i - 1].first.data()),
                              reinterpret_cast<const uint8_t*>(keys[i].first.data()),
                              keys[i].first.size(), index->Collation()),
                  0);
      }
      for (uint32_t n = 1; n <= file.GetRecordCount(); ++n) {
        ASSERT_TRUE(file.ReadRecordAt(n, record.data()));
        key = index->ExtractKey(record.data());
        EXPECT_TRUE(index->SearchKey(key.data(), SearchKeyType::Equal)) << "record " << n;
      }
    }
    // Without this the test would pass even if every tag had been skipped.
    EXPECT_GT(checked_tags, 0);
  }
}

// Tables whose index has a tag this engine cannot key (a numeric or computed key)
// after tags it can: a change of a record is refused before the first tag is touched.
TEST(FixturesTest, AChangeThatATagCannotKeyLeavesEveryTagAsItWas) {
  int tables_with_such_a_tag = 0;
  for (const ForeignCase& c : kForeign) {
    if (!c.index_usable) continue;
    SCOPED_TRACE(c.table);
    TempDir dir;
    DbfFile file;
    OpenForeignCopy(c, dir, PagedFileMode::ReadWriteOpen, file);
    IndexFile* index = file.MdxFile();
    ASSERT_NE(nullptr, index);
    std::vector<uint8_t> record(file.RecordBufferSize());
    ASSERT_TRUE(file.ReadRecordAt(1, record.data()));
    // Key dumps in the order of GetIndexNames; the loop at the end walks the names in the same
    // order and pairs them by position.
    std::vector<std::vector<std::pair<std::string, uint32_t>>> before;
    bool keyed_tag_first = false;
    bool unkeyed_tag_after = false;
    for (const std::string& tag : index->GetIndexNames()) {
      index->SetIndexName(tag);
      before.push_back(index->DumpKeys());
      try {
        index->ExtractKey(record.data());
        // Only a tag without a usable key that follows a usable one counts. Tags (character,
        // numeric) set both flags; (numeric, character) leaves unkeyed_tag_after false.
        keyed_tag_first = keyed_tag_first || !unkeyed_tag_after;
      } catch (const DbfError&) {
        unkeyed_tag_after = unkeyed_tag_after || keyed_tag_first;
      }
    }
    // If the unusable tag came first, the change would stop there anyway and say nothing about
    // tags already changed.
    if (!unkeyed_tag_after) continue;
    ++tables_with_such_a_tag;

    std::vector<uint8_t> changed = record;
    // Overwrites bytes 1 to 9 and leaves the deletion mark in byte 0, so a key built from the
    // first fields differs and Update has work to do.
    std::fill(changed.begin() + 1, changed.begin() + 10, 'Z');
    const uint32_t next = file.GetRecordCount() + 1;
    // The calls go to the index alone and the table file is not written; next is simply the number
    // a new record would get.
    EXPECT_THROW(index->Insert(next, record.data()), DbfError);
    EXPECT_THROW(index->Update(1, record.data(), changed.data()), DbfError);
    EXPECT_THROW(index->Delete(1, record.data()), DbfError);
    size_t i = 0;
    for (const std::string& tag : index->GetIndexNames()) {
      index->SetIndexName(tag);
      EXPECT_EQ(before[i++], index->DumpKeys()) << tag;
    }
  }
  EXPECT_GT(tables_with_such_a_tag, 0);
}

}  // namespace
}  // namespace quillbox::dbf
