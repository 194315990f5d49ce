/*
 * Exercises a table as a data set: searching, moving, editing, field conversions, error texts,
 * paths and change notifications. Most tests call Fill to create and open a user table in a fresh
 * temporary directory, then drive the shared table_ through its states: Edit or Append opens a
 * record for change, and Post or Cancel returns to browsing. Tests that need other fields, or no
 * file at all, set up their own table instead. Expected errors are caught and compared by their
 * full text, so rewording a message breaks these tests.
 */
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/dbf_table.h"
#include "dbf/tests/test_util.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf {
namespace {

using testing::AppendUser;
using testing::MakeUserTable;
using testing::OpenUserTable;
using testing::TempDir;

// A table with alice, Bob and bob (language driver as given), opened with its index.
class DatasetTest : public ::testing::Test {
 protected:
  // Names are appended in the order given to a new table, so the first gets ID 1 and record number
  // 1, the second 2, and so on. Tests rely on this when they expect a record number.
  void Fill(uint8_t driver, const std::vector<std::string>& names) {
    MakeUserTable(dir_.Path(), driver);
    OpenUserTable(table_, dir_.Path());
    int id = 1;
    for (const std::string& name : names) AppendUser(table_, {std::to_string(id++), name, "pw"});
  }
  std::string Current() { return table_.FieldByName("USERNAME")->AsString(); }

  // Declared before table_ so that it is destroyed after it: the table lets go of its files before
  // the directory object goes away.
  TempDir dir_;
  DbfTable table_;
};

TEST_F(DatasetTest, LocateFollowsTheIndexCollation) {
  struct Case {
    uint8_t driver;
    std::vector<std::string> stored;
    std::string wanted;
    LocateOptions options;
    std::string found;  // "" when not found
  };
  // With an index on the field, the collation chosen by the driver decides about case and the
  // CaseInsensitive option changes nothing: 0x57 misses "Alice" even with it, while 0x61 finds
  // "alice" for "ALICE" without it. Trailing blanks are ignored, and a wanted value is cut to the
  // 20 characters of the key. PartialKey stops at the first key not below the value, so "az" lands
  // on "bob", which does not begin with it, and "c" lies past the last key and finds nothing.
  const Case cases[] = {
      {0x57, {"alice"}, "alice", LocateOption::CaseInsensitive, "alice"},
      {0x57, {"Alice"}, "alice", LocateOption::CaseInsensitive, ""},
      {0x03, {"Alice", "alice"}, "alice", LocateOption::CaseInsensitive, "alice"},
      {0x58, {"Alice"}, "alice", LocateOption::CaseInsensitive, ""},
      {0x61, {"Alice"}, "alice", LocateOption::CaseInsensitive, "Alice"},
      {0x61, {"alice"}, "ALICE", {}, "alice"},
      {0x57, {"alice"}, "alice   ", {}, "alice"},
      {0x57, {"alice"}, "ali", {}, ""},
      {0x57, {"alice", "bob"}, "ali", LocateOption::PartialKey, "alice"},
      {0x57, {"alice", "bob"}, "b", LocateOption::PartialKey, "bob"},
      {0x57, {"alice", "bob"}, "az", LocateOption::PartialKey, "bob"},
      {0x57, {"alice", "bob"}, "c", LocateOption::PartialKey, ""},
      {0x57, {"abcdefghijklmnopqrst"}, "abcdefghijklmnopqrstuvwxyz", {}, "abcdefghijklmnopqrst"},
  };
  for (const Case& c : cases) {
    // The driver shows up in decimal here, so 0x57 reads as 87.
    SCOPED_TRACE(std::to_string(c.driver) + " " + c.wanted);
    TempDir dir;
    MakeUserTable(dir.Path(), c.driver);
    DbfTable table;
    OpenUserTable(table, dir.Path());
    for (const std::string& name : c.stored) AppendUser(table, {"1", name, "pw"});
    table.First();
    // A failed search must leave the cursor where it was, so the position is kept for comparison.
    // The field name is given in lower case below to show that its case does not matter.
    const int before = table.RecNo();
    const bool found = table.Locate("username", c.wanted, c.options);
    EXPECT_EQ(!c.found.empty(), found);
    if (found) {
      EXPECT_EQ(c.found, table.FieldByName("USERNAME")->AsString());
    } else {
      EXPECT_EQ(before, table.RecNo());
    }
  }
}

// These searches compare the displayed text of each record instead of index keys, so here the
// options do take effect.
TEST_F(DatasetTest, LinearLocateComparesTextWithOptions) {
  Fill(0x57, {"alice", "Bob"});
  table_.First();
  struct Case {
    std::string field;
    std::string value;
    LocateOptions options;
    int rec_no;  // 0: not found
  };
  // Record 1 is alice and record 2 is Bob. Where several records match, the first one wins: "User"
  // begins both names and gives 1, and so does an empty partial value, which matches everything. A
  // logical field is compared by its text, "True".
  const Case cases[] = {
      {"NAME", "User Bob", {}, 2},
      {"NAME", "user bob", {}, 0},
      {"NAME", "user bob", LocateOption::CaseInsensitive, 2},
      {"NAME", "User", LocateOption::PartialKey, 1},
      {"NAME", "", LocateOption::PartialKey, 1},
      {"ID", "2", {}, 2},
      {"CANDOWNL", "True", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    table_.First();
    EXPECT_EQ(c.rec_no != 0, table_.Locate(c.field, c.value, c.options));
    if (c.rec_no != 0) {
      EXPECT_EQ(c.rec_no, table_.RecNo());
    }
  }
  // Without the index: a value longer than the field matches nothing, and case can be
  // ignored.
  table_.Close();
  // The table must be closed before its index file is removed. The new table object defines no
  // index, so USERNAME itself is now searched record by record.
  ASSERT_EQ(0, std::remove(dir_.File("quillboxuser.mdx").c_str()));
  DbfTable plain;
  plain.SetFilePath(dir_.Path());
  plain.SetTableName("quillboxuser.dbf");
  plain.Open();
  EXPECT_FALSE(plain.Locate("USERNAME", "alice" + std::string(30, 'x'), {}));
  EXPECT_TRUE(plain.Locate("USERNAME", "ALICE", LocateOption::CaseInsensitive));
}

TEST_F(DatasetTest, DeletedRecordsAreHiddenButKeepTheirNumbers) {
  Fill(0x57, {"a1", "a2", "a3", "a4"});
  for (const char* name : {"a1", "a2"}) {
    ASSERT_TRUE(table_.Locate("USERNAME", name, {}));
    table_.Delete();
  }
  table_.First();
  // First skips deleted records 1 and 2 without renumbering the rest, and RecordCount still counts
  // all four.
  EXPECT_EQ(3, table_.RecNo());
  EXPECT_EQ(4, table_.RecordCount());
  EXPECT_FALSE(table_.Locate("USERNAME", "a1", {}));
  std::vector<std::string> seen;
  for (table_.First(); !table_.Eof(); table_.Next()) seen.push_back(Current());
  EXPECT_EQ((std::vector<std::string>{"a3", "a4"}), seen);
  table_.Last();
  EXPECT_EQ("a4", Current());
  table_.Prior();
  EXPECT_EQ("a3", Current());
  table_.Prior();
  // Moving back from the first live record sets Bof and stays on it, though deleted records 1 and
  // 2 lie before it.
  EXPECT_TRUE(table_.Bof());
  EXPECT_EQ("a3", Current());
}

TEST_F(DatasetTest, EditPostAndCancel) {
  Fill(0x57, {"alice", "bob"});
  ASSERT_TRUE(table_.Locate("USERNAME", "bob", {}));
  table_.Edit();
  table_.FieldByName("PASSWORD")->SetAsString("new");
  table_.Cancel();
  EXPECT_EQ("pw", table_.FieldByName("PASSWORD")->AsString());
  table_.Edit();
  table_.FieldByName("PASSWORD")->SetAsString("new");
  table_.FieldByName("CANUPLOAD")->SetAsBoolean(false);
  table_.Post();
  // A second table object reads the files while the first is still open, so this sees what Post
  // wrote and not the first object's record buffer.
  DbfTable other;
  OpenUserTable(other, dir_.Path());
  ASSERT_TRUE(other.Locate("USERNAME", "bob", {}));
  EXPECT_EQ("new", other.FieldByName("PASSWORD")->AsString());
  EXPECT_FALSE(other.FieldByName("CANUPLOAD")->AsBoolean());
  EXPECT_EQ("False", other.FieldByName("CANUPLOAD")->AsString());
}

// Leaving a record in edit state never stays in that state: Next saves the record if a field was
// assigned, and otherwise just drops the edit. Going back to the first record shows that "moved"
// was kept.
TEST_F(DatasetTest, MovingPostsAChangedEditAndCancelsAnUnchangedOne) {
  Fill(0x57, {"alice", "bob"});
  table_.First();
  table_.Edit();
  table_.FieldByName("PASSWORD")->SetAsString("moved");
  table_.Next();
  EXPECT_EQ(DataSetState::Browse, table_.State());
  table_.First();
  EXPECT_EQ("moved", table_.FieldByName("PASSWORD")->AsString());
  table_.Edit();
  table_.Next();
  EXPECT_EQ(DataSetState::Browse, table_.State());
}

TEST_F(DatasetTest, FrameworkErrorTexts) {
  Fill(0x57, {"alice"});
  struct Case {
    const char* what;
    std::function<void()> action;
    std::string message;
  };
  const Case cases[] = {
      {"unknown field", [&] { table_.FieldByName("NOPE"); }, "Field not found : \"NOPE\""},
      {"assign in browse", [&] { table_.FieldByName("NAME")->SetAsString("x"); },
       "Operation not allowed, dataset \"Dbf\" is not in an edit or insert state."},
      {"bad boolean",
       [&] {
         // The case enters edit state itself, since otherwise the browse-state error would come
         // before the text is looked at.
         table_.Edit();
         table_.FieldByName("CANUPLOAD")->SetAsString("maybe");
       },
       "\"maybe\" is not a valid boolean value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.action();
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(c.message, e.what());
    }
    // Ends the edit that the last case leaves open. The other cases call it while browsing, where
    // it must do no harm.
    table_.Cancel();
  }
  // A closed table must refuse a search with an error instead of reporting that nothing was found.
  table_.Close();
  try {
    table_.Locate("USERNAME", "alice", {});
    ADD_FAILURE() << "located";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("Operation cannot be performed on an inactive dataset", e.what());
  }
}

TEST_F(DatasetTest, BooleanTextAcceptsPrefixesOfTrueAndFalse) {
  Fill(0x57, {"alice"});
  table_.Edit();
  Field* field = table_.FieldByName("CANUPLOAD");
  // Case is ignored and one letter is enough. Empty text clears the field, which then shows "" and
  // not "False".
  const std::pair<const char*, const char*> cases[] = {{"t", "True"},    {"Tr", "True"},
                                                       {"TRUE", "True"}, {"false", "False"},
                                                       {"F", "False"},   {"", ""}};
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    field->SetAsString(text);
    EXPECT_EQ(shown, field->AsString());
  }
  table_.Cancel();
}

TEST_F(DatasetTest, AsBooleanOfCharacterAndNumericFields) {
  // The numbers are width and decimals, so F holds values such as 12.50 in six columns.
  const std::vector<FieldSpec> fields = {
      {"C", 'C', 6}, {"N", 'N', 4}, {"F", 'N', 6, 2}, {"D", 'D', 8}};
  CreateTable(dir_.File("b.dbf"), fields, 0x57);
  table_.SetFilePath(dir_.Path());
  table_.SetTableName("b.dbf");
  table_.Open();
  struct Case {
    const char* field;
    const char* text;
    bool value;
  };
  // Text counts as true for "Yes" and "true", but not for "1". A number is reduced to a whole one
  // first and is true if that is not zero: 0.5 and 0.49 become 0 and give false, 1.5 and 2.5 give
  // true.
  const Case cases[] = {{"C", "Yes", true}, {"C", "true", true}, {"C", "no", false},
                        {"C", "1", false},  {"C", "", false},    {"N", "0", false},
                        {"N", "3", true},   {"F", "0.5", false}, {"F", "1.5", true},
                        {"F", "2.5", true}, {"F", "0.49", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.text);
    // Each value lives only in the buffer of a new record, which Cancel throws away, so no case
    // sees the value of another.
    table_.Append();
    table_.FieldByName(c.field)->SetAsString(c.text);
    EXPECT_EQ(c.value, table_.FieldByName(c.field)->AsBoolean());
    table_.Cancel();
  }
  table_.Append();
  table_.FieldByName("D")->SetAsString("2024-02-29");
  EXPECT_EQ("2024-02-29", table_.FieldByName("D")->AsString());
  try {
    table_.FieldByName("D")->AsBoolean();
    ADD_FAILURE() << "converted";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("Invalid type conversion to Boolean in field D", e.what());
  }
}

// A date field takes days from 0001-01-01 to 9999-12-31 as a number or as text; any
// other value is refused with the engine's error and leaves the field as it was.
TEST_F(DatasetTest, DateFieldRefusesValuesBeyondTheCalendar) {
  const std::vector<FieldSpec> fields = {{"D", 'D', 8}};
  CreateTable(dir_.File("d.dbf"), fields, 0x57);
  table_.SetFilePath(dir_.Path());
  table_.SetTableName("d.dbf");
  table_.Open();
  table_.Append();
  Field* date = table_.FieldByName("D");
  // The value every refused assignment below must leave untouched.
  date->SetAsString("2024-02-29");
  using Setter = std::function<void(Field*)>;
  // Days count from 1899-12-30 as 0, so 2958466 is one day past 9999-12-31 and -693594 one day
  // before 0001-01-01. NaN fails every ordered comparison, so a check for "too small or too large"
  // alone would let it through. The huge values must be refused before conversion to an integer,
  // which C++ leaves undefined when the result does not fit.
  const std::pair<const char*, Setter> refused[] = {
      {"NaN", [](Field* f) { f->SetAsDateTime(std::numeric_limits<double>::quiet_NaN()); }},
      {"+inf", [](Field* f) { f->SetAsDateTime(std::numeric_limits<double>::infinity()); }},
      {"-inf", [](Field* f) { f->SetAsFloat(-std::numeric_limits<double>::infinity()); }},
      {"1e300", [](Field* f) { f->SetAsDateTime(1e300); }},
      {"-1e300", [](Field* f) { f->SetAsFloat(-1e300); }},
      {"10000-01-01", [](Field* f) { f->SetAsDateTime(2958466.0); }},
      {"0000-12-31", [](Field* f) { f->SetAsDateTime(-693594.0); }},
      {"INT64_MAX", [](Field* f) { f->SetAsInteger(std::numeric_limits<int64_t>::max()); }},
      {"INT64_MIN", [](Field* f) { f->SetAsInteger(std::numeric_limits<int64_t>::min()); }},
      {"day 3000000", [](Field* f) { f->SetAsInteger(3000000); }},
      {"text 10000-01-01", [](Field* f) { f->SetAsString("10000-01-01"); }},
      {"text 0000-01-01", [](Field* f) { f->SetAsString("0000-01-01"); }},
  };
  for (const auto& [name, set] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(set(date), DatabaseError);
    EXPECT_EQ("2024-02-29", date->AsString());
  }
  // The first and last valid days. The time of day is dropped and not rounded: 2958465.9 stays
  // 9999-12-31, where rounding up would leave the calendar.
  const std::pair<Setter, const char*> kept[] = {
      {[](Field* f) { f->SetAsDateTime(-693593.0); }, "0001-01-01"},
      {[](Field* f) { f->SetAsInteger(2958465); }, "9999-12-31"},
      {[](Field* f) { f->SetAsFloat(2958465.9); }, "9999-12-31"},
      {[](Field* f) { f->SetAsString("9999-12-31"); }, "9999-12-31"},
  };
  for (const auto& [set, shown] : kept) {
    SCOPED_TRACE(shown);
    set(date);
    EXPECT_EQ(shown, date->AsString());
  }
  table_.Post();
  // The last value set, 9999-12-31, survives posting and reads back as the same day number.
  EXPECT_EQ(2958465, date->AsInteger());
}

// Such a table still opens, but every way of changing it is refused with the same error.
TEST_F(DatasetTest, NonWindowsCodePageOpensReadOnly) {
  MakeUserTable(dir_.Path(), 0x02);
  OpenUserTable(table_, dir_.Path());
  EXPECT_FALSE(table_.CanModify());
  // The plus turns each lambda into a plain function pointer. Without it the three would have
  // different types and could not share one list.
  for (auto action : {+[](DbfTable& t) { t.Edit(); }, +[](DbfTable& t) { t.Append(); },
                      +[](DbfTable& t) { t.Delete(); }}) {
    try {
      action(table_);
      ADD_FAILURE() << "modified";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ("Dataset is read-only.", e.what());
    }
  }
}

TEST_F(DatasetTest, MissingTableNamesTheFullPathAndStaysClosed) {
  DbfTable table;
  // Sets path and name without opening, so the error comes from Open below. The failed Open must
  // leave the table inactive.
  testing::ConfigureUserTable(table, dir_.Path());
  try {
    table.Open();
    ADD_FAILURE() << "opened";
  } catch (const DbfError& e) {
    EXPECT_EQ("Open: file not found: \"" + dir_.Path().string() + "/quillboxuser.dbf\".", e.what());
  }
  EXPECT_FALSE(table.Active());
}

TEST_F(DatasetTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  DbfTable table;
  table.SetFilePath("./");
  // Only the path is computed and nothing is opened, so "sub" need not exist: "sub/.." is removed
  // from the text.
  table.SetTableName("./sub/../quillboxuser.dbf");
  char cwd[4096] = {};
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  // In the root directory the working directory already ends in a slash, and adding another would
  // give "//".
  const std::string dir = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
  EXPECT_EQ(dir + "quillboxuser.dbf", table.PhysicalFileName());
  // An absolute path is taken as given, with "." and ".." collapsed.
  table.SetFilePath("/srv/a/../b/./");
  // The table name set above still applies, and its own "./sub/../" is collapsed together with the
  // new directory.
  EXPECT_EQ("/srv/b/quillboxuser.dbf", table.PhysicalFileName());
}

TEST_F(DatasetTest, ChangeNotificationsReportMovesEditsAndPosts) {
  Fill(0x57, {"alice", "bob"});
  std::vector<DataEvent> events;
  // Added after Fill, so the appends are not reported.
  const int id = table_.AddDataChangeListener(
      [&](DataSet&, DataEvent event, Field*) { events.push_back(event); });
  table_.First();
  table_.Edit();
  table_.FieldByName("NAME")->SetAsString("x");
  table_.Post();
  // The listener writes to a local vector, while table_ lives on after the test body, so it has to
  // be removed before the vector is gone. The Next that follows must add no event.
  table_.RemoveDataChangeListener(id);
  table_.Next();
  // In order: First scrolls, Edit changes the state, the assignment changes a field, and Post
  // reports the return to browsing before the changed data.
  const std::vector<DataEvent> expected = {DataEvent::DataSetScroll, DataEvent::UpdateState,
                                           DataEvent::FieldChange, DataEvent::UpdateState,
                                           DataEvent::DataSetChange};
  EXPECT_EQ(expected, events);
}

TEST_F(DatasetTest, ANewTableHasNoRecordsAndNavigatesSafely) {
  // With no names, Fill leaves a table with zero records. Moving in either direction must then do
  // nothing, and a field reads as empty text instead of raising an error.
  Fill(0x57, {});
  EXPECT_TRUE(table_.IsEmpty());
  EXPECT_TRUE(table_.Eof());
  table_.Next();
  table_.Prior();
  table_.Last();
  EXPECT_EQ(0, table_.RecordCount());
  EXPECT_EQ("", table_.FieldByName("USERNAME")->AsString());
  EXPECT_FALSE(table_.Locate("USERNAME", "x", {}));
}

}  // namespace
}  // namespace quillbox::dbf
