/*
 * Builds small table files byte by byte, opens them with DbfFile and compares the outcome with
 * what the bytes call for. RawTable supplies the bytes; a test changes its members, or the
 * finished byte vector, before writing the file into a TempDir and calling OpenTable. Several
 * tests then read the file back, since a read-write open may itself correct the header. The last
 * test goes through DbfTable instead, because it edits a field.
 */
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/dbf_error.h"
#include "dbf/dbf_file.h"
#include "dbf/dbf_table.h"
#include "dbf/tests/test_util.h"

namespace quillbox::dbf {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Builds a table file byte by byte: header record, descriptors, terminator, records.
struct RawTable {
  uint8_t version = 0x03;
  uint8_t language_driver = 0x57;
  // Name, then type letter and width. With these two fields a record takes 1 + 10 + 1 = 12 bytes
  // and the header 32 + 64 + 1 = 97, the numbers behind the size cases below.
  std::vector<std::pair<std::string, std::pair<char, int>>> fields = {{"NAME", {'C', 10}},
                                                                      {"OK", {'L', 1}}};
  std::vector<std::string> records;  // each without the deletion flag
  int extra_header = 0;              // bytes after the terminator inside H
  int header_count = -1;             // offset 4; -1: the real count
  bool end_of_file = true;

  int RecordLength() const {
    int r = 1;
    for (const auto& f : fields) r += f.second.second;
    return r;
  }
  int HeaderLength() const { return 32 + 32 * static_cast<int>(fields.size()) + 1 + extra_header; }
  // Encodes the members without checking them, so a test can produce invalid files. Names must fit
  // in the 11 bytes before the type letter, and widths in one byte.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(static_cast<size_t>(HeaderLength()), 0);
    b[0] = version;
    // The date as years since 1900, month and day: 1 January 2000, far enough from today that a
    // rewrite shows.
    b[1] = 100;
    b[2] = 1;
    b[3] = 1;
    const uint32_t count = header_count >= 0 ? static_cast<uint32_t>(header_count)
                                             : static_cast<uint32_t>(records.size());
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    b[8] = static_cast<uint8_t>(HeaderLength());
    b[9] = static_cast<uint8_t>(HeaderLength() >> 8);
    b[10] = static_cast<uint8_t>(RecordLength());
    b[11] = static_cast<uint8_t>(RecordLength() >> 8);
    b[29] = language_driver;
    for (size_t i = 0; i < fields.size(); ++i) {
      uint8_t* d = b.data() + 32 + 32 * i;
      std::copy(fields[i].first.begin(), fields[i].first.end(), d);
      d[11] = static_cast<uint8_t>(fields[i].second.first);
      d[16] = static_cast<uint8_t>(fields[i].second.second);
    }
    b[32 + 32 * fields.size()] = 0x0D;
    for (const std::string& r : records) {
      b.push_back(' ');
      std::string padded = r;
      // Pads short records with spaces and cuts long ones, so the next record starts where the
      // header says.
      padded.resize(static_cast<size_t>(RecordLength() - 1), ' ');
      b.insert(b.end(), padded.begin(), padded.end());
    }
    if (end_of_file) b.push_back(0x1A);
    return b;
  }
};

void OpenTable(DbfFile& file, const std::string& path) {
  file.SetFileName(path);
  file.SetMode(PagedFileMode::ReadWriteOpen);
  file.Open();
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(TableFileTest, VersionByteAndLanguageDriverGiveTheLevel) {
  struct Case {
    uint8_t version;
    uint8_t driver;
    int level;  // 0: refused as "Invalid DBF file."
  };
  // With version 0x03 the driver byte decides: 0x00 gives level 3 and 0x57 gives level 4. The
  // versions in the second line are refused, three of them in spite of the same 0x57.
  const Case cases[] = {{0x03, 0x00, 3}, {0x03, 0x57, 4}, {0x8B, 0x1B, 4}, {0x83, 0x00, 3},
                        {0x07, 0x57, 0}, {0x01, 0x57, 0}, {0x00, 0x57, 0}, {0x06, 0x00, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.version});
    TempDir dir;
    RawTable raw;
    raw.version = c.version;
    raw.language_driver = c.driver;
    WriteFile(dir.File("t.dbf"), raw.Bytes());
    DbfFile file;
    if (c.level == 0) {
      try {
        OpenTable(file, dir.File("t.dbf"));
        ADD_FAILURE() << "opened";
      } catch (const DbfError& e) {
        EXPECT_STREQ("Invalid DBF file.", e.what());
      }
    } else {
      OpenTable(file, dir.File("t.dbf"));
      EXPECT_EQ(c.level, file.TableLevel());
    }
  }
}

TEST(TableFileTest, OtherVariantsAreRecognisedButNotOpened) {
  for (uint8_t version : {0x30, 0xF5, 0x02, 0x04, 0x05}) {
    SCOPED_TRACE(int{version});
    TempDir dir;
    RawTable raw;
    raw.version = version;
    WriteFile(dir.File("t.dbf"), raw.Bytes());
    DbfFile file;
    EXPECT_THROW(OpenTable(file, dir.File("t.dbf")), DbfError);
  }
}

TEST(TableFileTest, DescriptorListEndsAtTheTerminator) {
  struct Case {
    const char* what;
    int extra_header;  // bytes after the terminator inside H
    int early_end;     // put 0x0D after this many descriptors (-1: none)
    size_t fields;
  };
  // In the second row 64 zero bytes, room for two descriptors, follow the terminator and must not
  // be read as fields. In the third, 0x0D goes to byte 32 + 32 * 1 = 64, over the name of B, so B
  // and C both disappear.
  const Case cases[] = {{"exact header", 0, -1, 3},
                        {"room for more descriptors", 64, -1, 3},
                        {"terminator after the first", 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RawTable raw;
    raw.fields = {{"A", {'C', 4}}, {"B", {'N', 5}}, {"C", {'L', 1}}};
    raw.extra_header = c.extra_header;
    std::vector<uint8_t> bytes = raw.Bytes();
    if (c.early_end >= 0) bytes[32 + 32 * static_cast<size_t>(c.early_end)] = 0x0D;
    WriteFile(dir.File("t.dbf"), bytes);
    DbfFile file;
    OpenTable(file, dir.File("t.dbf"));
    EXPECT_EQ(c.fields, file.FieldDefinitions().size());
    // Offsets count from the start of the record, where the deletion flag takes byte 0. C
    // therefore sits at 1 + 4 + 5 = 10.
    EXPECT_EQ(1, file.FieldDefinitions()[0].offset_);
    if (c.fields == 3) {
      EXPECT_EQ(10, file.FieldDefinitions()[2].offset_);
    }
  }
}

TEST(TableFileTest, BadDescriptorsAreInvalidFieldDefinitions) {
  const std::vector<std::pair<std::string, std::pair<char, int>>> bad[] = {
      {{"", {'C', 4}}}, {{"A", {'X', 4}}}, {{"A", {'C', 4}}, {"B", {'+', 4}}}};
  for (const auto& fields : bad) {
    TempDir dir;
    RawTable raw;
    raw.fields = fields;
    WriteFile(dir.File("t.dbf"), raw.Bytes());
    DbfFile file;
    try {
      OpenTable(file, dir.File("t.dbf"));
      ADD_FAILURE() << "opened";
    } catch (const DbfError& e) {
      EXPECT_STREQ("Invalid DBF file. Invalid field definition.", e.what());
    }
  }
}

TEST(TableFileTest, FieldNamesAreUpperCasedAndLockFieldRecognised) {
  TempDir dir;
  RawTable raw;
  // A lower-case type letter must be accepted, and the lock field has to be found by its name even
  // in lower case.
  raw.fields = {{"name", {'c', 10}}, {"_dbaselock", {'C', 16}}};
  WriteFile(dir.File("t.dbf"), raw.Bytes());
  DbfFile file;
  OpenTable(file, dir.File("t.dbf"));
  EXPECT_EQ("NAME", file.FieldDefinitions()[0].field_name_);
  EXPECT_EQ(FieldType::String, file.FieldDefinitions()[0].field_type_);
  EXPECT_TRUE(file.FieldDefinitions()[1].is_lock_field_);
}

TEST(TableFileTest, RecordCountComesFromTheFileSize) {
  struct Case {
    int trailing;  // bytes after three whole records
    uint32_t count;
  };
  RawTable raw;
  const int r = raw.RecordLength();
  // A record is 12 bytes, so 1 or 11 extra bytes add nothing and 12 make a fourth record, even
  // though they are all 0x1A. The header's claim of 7 is overruled in each case.
  const Case cases[] = {{1, 3}, {r - 1, 3}, {r, 4}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trailing);
    TempDir dir;
    raw.records = {"a", "b", "c"};
    raw.end_of_file = false;
    raw.header_count = 7;
    std::vector<uint8_t> bytes = raw.Bytes();
    bytes.resize(bytes.size() + static_cast<size_t>(c.trailing), 0x1A);
    WriteFile(dir.File("t.dbf"), bytes);
    DbfFile file;
    OpenTable(file, dir.File("t.dbf"));
    EXPECT_EQ(c.count, file.GetRecordCount());
    file.Close();
    // The count on disk must be corrected too, not just the one in memory. It is read after Close
    // so that pending writes are included.
    EXPECT_EQ(c.count, Get32(ReadFile(dir.File("t.dbf")), 4));
  }
}

// A table that must keep every record refuses a file cut off inside its records,
// untouched, but still opens what an append cut short leaves: a count one above
// the records, the file ending on a record's boundary.
TEST(TableFileTest, MissingRecordsAreRefusedWhenAsked) {
  struct Case {
    uint32_t header_count;  // three whole records are in the file
    int trailing;           // bytes after them
    bool refused;
  };
  RawTable raw;
  const int r = raw.RecordLength();
  // A count of 4 with 0 or 1 trailing bytes passes as an interrupted append, and a count of 2
  // passes because no counted record is missing. With 2 or 11 trailing bytes the fourth record is
  // cut off inside, and counts of 5 and 9 lack more than one record.
  const Case cases[] = {{3, 0, false},    {3, 1, false}, {4, 0, false},
                        {4, 1, false},    {2, 1, false}, {4, 2, true},
                        {4, r - 1, true}, {5, 1, true},  {9, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.header_count) + " counted, " + std::to_string(c.trailing) +
                 " trailing");
    TempDir dir;
    raw.records = {"a", "b", "c"};
    raw.end_of_file = false;
    raw.header_count = c.header_count;
    std::vector<uint8_t> bytes = raw.Bytes();
    bytes.resize(bytes.size() + static_cast<size_t>(c.trailing), 0x1A);
    WriteFile(dir.File("t.dbf"), bytes);
    DbfFile file;
    file.SetRefuseMissingRecords(true);
    if (c.refused) {
      EXPECT_THROW(OpenTable(file, dir.File("t.dbf")), DbfError);
      // The refusal has to come before any header rewrite, so the file keeps its bytes.
      EXPECT_EQ(bytes, ReadFile(dir.File("t.dbf")));
    } else {
      EXPECT_NO_THROW(OpenTable(file, dir.File("t.dbf")));
    }
  }
}

TEST(TableFileTest, OpenRewritesDateMemoBitCountAndEndOfFile) {
  TempDir dir;
  RawTable raw;
  raw.version = 0x83;  // claims memo fields it does not have
  raw.records = {"x", "y"};
  raw.header_count = 9;
  raw.end_of_file = false;
  WriteFile(dir.File("t.dbf"), raw.Bytes());
  {
    DbfFile file;
    OpenTable(file, dir.File("t.dbf"));
  }
  const std::vector<uint8_t> after = ReadFile(dir.File("t.dbf"));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Bit 7 marks memo fields: with none in the descriptors 0x83 falls back to 0x03, while the NOTE
  // field further down turns 0x03 into 0x83.
  EXPECT_EQ(0x03, after[0]);
  EXPECT_EQ(tm.tm_year, after[1]);
  EXPECT_EQ(tm.tm_mon + 1, after[2]);
  EXPECT_EQ(tm.tm_mday, after[3]);
  EXPECT_EQ(2u, Get32(after, 4));
  // 97 header bytes, two records of 12 and the added end-of-file byte make 122.
  ASSERT_EQ(static_cast<size_t>(raw.HeaderLength() + 2 * raw.RecordLength() + 1), after.size());
  EXPECT_EQ(0x1A, after.back());

  // A memo field sets bit 7.
  TempDir memo_dir;
  RawTable memo;
  memo.fields = {{"NOTE", {'M', 10}}};
  WriteFile(memo_dir.File("m.dbf"), memo.Bytes());
  {
    DbfFile file;
    OpenTable(file, memo_dir.File("m.dbf"));
  }
  EXPECT_EQ(0x83, ReadFile(memo_dir.File("m.dbf"))[0]);
}

TEST(TableFileTest, ZeroHeaderOrRecordLengthOpensForceClosedWithoutWriting) {
  for (int zeroed : {8, 10}) {
    SCOPED_TRACE(zeroed);
    TempDir dir;
    RawTable raw;
    std::vector<uint8_t> bytes = raw.Bytes();
    bytes[static_cast<size_t>(zeroed)] = 0;
    bytes[static_cast<size_t>(zeroed) + 1] = 0;
    WriteFile(dir.File("t.dbf"), bytes);
    DbfFile file;
    OpenTable(file, dir.File("t.dbf"));
    // Open returns normally here, so a caller has to ask ForceClose to learn that the lengths were
    // unusable. Even Close must then leave the file untouched.
    EXPECT_TRUE(file.ForceClose());
    EXPECT_TRUE(file.FieldDefinitions().empty());
    file.Close();
    EXPECT_EQ(bytes, ReadFile(dir.File("t.dbf")));
  }
}

TEST(TableFileTest, MissingFileNamesTheFullPath) {
  TempDir dir;
  DbfFile file;
  try {
    OpenTable(file, dir.File("none.dbf"));
    ADD_FAILURE() << "opened";
  } catch (const DbfError& e) {
    EXPECT_EQ("Open: file not found: \"" + dir.File("none.dbf") + "\".", e.what());
  }
}

TEST(TableFileTest, EveryTruncatedHeaderIsRefusedOrReadSafely) {
  RawTable raw;
  raw.records = {"abc"};
  const std::vector<uint8_t> whole = raw.Bytes();
  // Lengths run from 0 to 96, one byte short of the header, so the record itself is never in the
  // file. The count must be 0 even when the header bytes that say 1 have survived.
  for (size_t length = 0; length < static_cast<size_t>(raw.HeaderLength()); ++length) {
    SCOPED_TRACE(length);
    TempDir dir;
    WriteFile(dir.File("t.dbf"),
              std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)));
    DbfFile file;
    try {
      OpenTable(file, dir.File("t.dbf"));
      // The missing bytes read as zero: at most the fields that were complete.
      EXPECT_LE(file.FieldDefinitions().size(), raw.fields.size());
      EXPECT_EQ(0u, file.GetRecordCount());
    } catch (const DbfError&) {
    }
  }
}

// A currency field holds ten-thousandths in 64 bits: a value beyond them (or not a
// number) is refused with the engine's error, and the field keeps what it had.
TEST(TableFileTest, CurrencyFieldRefusesValuesBeyondItsRange) {
  TempDir dir;
  RawTable raw;
  raw.fields = {{"PRICE", {'Y', 8}}};
  // Eight zero bytes are a stored 0, as this type is binary; padding with spaces would give
  // another number.
  raw.records = {std::string(8, '\0')};
  WriteFile(dir.File("t.dbf"), raw.Bytes());
  DbfTable table;
  table.SetFilePath(dir.Path());
  table.SetTableName("t.dbf");
  table.Open();
  table.Edit();
  Field* price = table.FieldByName("PRICE");
  price->SetAsFloat(12.5);
  // The largest stored integer, 2^63 - 1, stands for 922337203685477.5807, so .5808 is a single
  // step too many. 1e15 would need 10^19 ten-thousandths, above the limit of about 9.22 * 10^18.
  for (const double refused : {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -1e300, 1e15,
                               922337203685477.5808, -922337203685478.0}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(price->SetAsFloat(refused), DatabaseError);
    EXPECT_EQ(12.5, price->AsFloat());
  }
  EXPECT_THROW(price->SetAsString("1e300"), DatabaseError);
  // Whole values just inside both ends, then the smallest step below zero, stored as -1. Being
  // last, -0.0001 is also what Post writes and the final check expects.
  for (const double kept : {922337203685477.0, -922337203685477.0, -0.0001}) {
    SCOPED_TRACE(kept);
    price->SetAsFloat(kept);
    EXPECT_EQ(kept, price->AsFloat());
  }
  table.Post();
  EXPECT_EQ(-0.0001, price->AsFloat());
}

}  // namespace
}  // namespace quillbox::dbf
