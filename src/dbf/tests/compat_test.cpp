/*
 * Checks that the table engine and independent programs agree on the same files, in both
 * directions. The first test lets the engine build and change a table, then compares its own view
 * with what Python and index_dump print. The other two let Python's dbf module or ogr2ogr create a
 * table, which the engine then opens and searches. The programs meet only through files and
 * printed text, so the engine's table is closed or out of scope before another program reads what
 * it wrote.
 */
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/tests/test_util.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::IndexOrder;
using testing::MakeUserTable;
using testing::OpenUserTable;
using testing::RunCommand;
using testing::TempDir;

// A newline at the end of the text adds no empty last line, and empty text gives no lines, so
// callers can compare counts directly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the code as a script with arg as its sys.argv[1] and returns the output. The argument is
// wrapped in single quotes, so it must not contain one. A nonzero exit is recorded as a failure,
// yet the output is still returned.
std::string RunPython(const std::string& code, const std::string& arg) {
  TempDir dir;
  testing::WriteFile(dir.File("script.py"), std::vector<uint8_t>(code.begin(), code.end()));
  std::string out;
  EXPECT_EQ(
      0, RunCommand(std::string(QB_PYTHON) + " " + dir.File("script.py") + " '" + arg + "'", &out))
      << out;
  return out;
}

// What the engine writes (appends, edits, deletes, the index) reads back the same in
// python3-dbfread and Perl XBase's index_dump.
TEST(CompatTest, IndependentReadersReadWhatWeWrite) {
  TempDir dir;
  MakeUserTable(dir.Path());
  std::vector<std::string> live;
  {
    DbfTable table;
    OpenUserTable(table, dir.Path());
    for (int i = 0; i < 150; ++i) {
      char name[16];
      // 37 shares no factor with 150, so each number from 0 to 149 comes up once, but out of
      // order: 0, 37, 74. The capital goes to numbers divisible by 3, which is why User000 but
      // user001, user002 and user149 exist.
      std::snprintf(name, sizeof name, "%s%03d", i % 3 == 0 ? "User" : "user", (i * 37) % 150);
      AppendUser(table, {std::to_string(i), name, "pw" + std::to_string(i)});
    }
    // Edits, renames and deletions.
    ASSERT_TRUE(table.Locate("USERNAME", "user001", {}));
    table.Edit();
    table.FieldByName("USERNAME")->SetAsString("zz-renamed");
    table.FieldByName("NAME")->SetAsString("Caf\xE9");
    table.Post();
    for (const char* gone : {"user002", "User000", "user149"}) {
      ASSERT_TRUE(table.Locate("USERNAME", gone, {})) << gone;
      table.Delete();
    }
    // Records the engine's own view in record order, in the format the script prints. Booleans
    // need no conversion, as both sides write True and False.
    for (table.First(); !table.Eof(); table.Next()) {
      live.push_back(table.FieldByName("USERNAME")->AsString() + "|" +
                     table.FieldByName("PASSWORD")->AsString() + "|" +
                     table.FieldByName("CANDOWNL")->AsString());
    }
  }
  const std::string read = RunPython(R"(
import sys, dbfread
t = dbfread.DBF(sys.argv[1], encoding='cp1252')
for r in t:
    print('%s|%s|%s' % (r['USERNAME'], r['PASSWORD'], r['CANDOWNL']))
print('deleted', len(list(t.deleted)))
for r in t:
    if r['USERNAME'] == 'zz-renamed':
        print(r['NAME'].encode('utf-8').hex())
)",
                                     dir.File("quillboxuser.dbf"));
  std::vector<std::string> lines = Lines(read);
  // The two extra lines are the count of deleted records and the hex of the renamed user's NAME.
  ASSERT_EQ(live.size() + 2, lines.size());
  EXPECT_EQ(live, std::vector<std::string>(lines.begin(),
                                           lines.begin() + static_cast<long>(live.size())));
  EXPECT_EQ("deleted 3", lines[live.size()]);
  EXPECT_EQ("436166c3a9", lines.back());  // "Café" in UTF-8

  // index_dump walks the USERNAME tag: same keys, same order as ours.
  std::string dump;
  ASSERT_EQ(0, RunCommand("index_dump '" + dir.File("quillboxuser.mdx") + "' USERNAME", &dump))
      << dump;
  std::vector<std::string> keys;
  for (const std::string& line : Lines(dump)) {
    // The key fills the first 20 columns, padded with blanks. If it is all blanks,
    // find_last_not_of gives npos, npos + 1 wraps to 0 and the key becomes empty.
    std::string key = line.substr(0, 20);
    key.erase(key.find_last_not_of(' ') + 1);
    keys.push_back(key);
  }
  DbfTable table;
  OpenUserTable(table, dir.Path());
  const std::vector<std::string> ours = IndexOrder(table);
  EXPECT_EQ(ours, keys);
  // 150 appended less 3 deleted; the rename moves a key but keeps the count.
  EXPECT_EQ(147u, keys.size());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(CompatTest, TablesWrittenByPythonDbfOpenReadAndEdit) {
  struct Case {
    const char* codepage;
    bool modifiable;
  };
  // The engine may change a cp1252 table but opens a cp850 one read-only.
  for (const Case& c : {Case{"cp1252", true}, Case{"cp850", false}}) {
    SCOPED_TRACE(c.codepage);
    TempDir dir;
    RunPython(std::string(R"(
import sys, dbf
t = dbf.Table(sys.argv[1], 'ID C(10); USERNAME C(20); PASSWORD C(100); NAME C(50); '
              'HOMEDIR C(254); CANDELDIR L; CANDELFILE L; CANCREADIR L; CANUPLOAD L; '
              'CANDOWNL L; CANCHGDIR L', codepage=')") +
                  c.codepage + R"(', dbf_type='db3')
t.open(dbf.READ_WRITE)
t.append(('1', 'alice', 'wonderland', 'Alice M\u00fcller', '/home/alice', True, True, True, True, True, True))
t.append(('2', 'bob', 'builder', 'Bob', '/home/bob', False, False, False, False, True, True))
t.close()
)",
              dir.File("quillboxuser.dbf"));
    DbfTable table;
    OpenUserTable(table, dir.Path());
    EXPECT_EQ(c.modifiable, table.CanModify());
    ASSERT_TRUE(table.Locate("USERNAME", "bob", {}));
    EXPECT_EQ("builder", table.FieldByName("PASSWORD")->AsString());
    EXPECT_FALSE(table.FieldByName("CANUPLOAD")->AsBoolean());
    EXPECT_TRUE(table.FieldByName("CANDOWNL")->AsBoolean());
    ASSERT_TRUE(table.Locate("USERNAME", "alice", {}));
    // Text comes back as the stored bytes, not converted: ü is FC in cp1252 and 81 in cp850.
    EXPECT_EQ(c.modifiable ? "Alice M\xFCller" : "Alice M\x81ller",
              table.FieldByName("NAME")->AsString());
    if (!c.modifiable) continue;
    table.Edit();
    table.FieldByName("PASSWORD")->SetAsString("changed");
    table.Post();
    AppendUser(table, {"3", "carol", "c4r0l"});
    // Python reads the file next, so the edit and the new record must be on disk by then.
    table.Close();
    const std::string read = RunPython(R"(
import sys, dbf
t = dbf.Table(sys.argv[1])
t.open(dbf.READ_ONLY)
for r in t:
    print('%s|%s' % (r.username.strip(), r.password.strip()))
t.close()
)",
                                       dir.File("quillboxuser.dbf"));
    EXPECT_EQ("alice|changed\nbob|builder\ncarol|c4r0l\n", read);
  }
}

TEST(CompatTest, TablesWrittenByOgr2OgrOpenAndRead) {
  TempDir dir;
  testing::WriteFile(dir.File("users.csv"), [] {
    const std::string csv = "ID,USERNAME,PASSWORD\n1,alice,wonderland\n2,bob,builder\n";
    return std::vector<uint8_t>(csv.begin(), csv.end());
  }());
  std::string out;
  ASSERT_EQ(0, RunCommand("ogr2ogr -f 'ESRI Shapefile' '" + dir.File("out") + "' '" +
                              dir.File("users.csv") + "'",
                          &out))
      << out;
  DbfTable table;
  // ogr2ogr makes "out" a directory and names the table after the CSV file, hence users.dbf inside
  // it.
  table.SetFilePath(dir.File("out"));
  table.SetTableName("users.dbf");
  table.AddIndexDef("USERNAME", "USERNAME", IndexOption::Primary);
  table.Open();
  EXPECT_TRUE(table.CanModify());
  ASSERT_TRUE(table.Locate("USERNAME", "bob", {}));
  EXPECT_EQ("builder", table.FieldByName("PASSWORD")->AsString());
  EXPECT_EQ(2, table.RecordCount());
}

}  // namespace
}  // namespace quillbox::dbf
