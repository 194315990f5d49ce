/*
 * Pins down how field values become record bytes and back, how little-endian integers are stored,
 * and how collation tables order characters. The field tests share one path: MakeField describes a
 * field at offset 1, SetFieldData or a literal fills the record, and GetFieldData reads it,
 * returning false for a blank. The integer tests cover byte order and the ends of the buffer. The
 * collation tests fetch the table for a driver byte and compare weights with each other, so they
 * fix order and equality of characters but no weight's actual number. Table-driven cases name
 * themselves in a trace when they fail.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/collation.h"
#include "dbf/dbf_error.h"
#include "dbf/field_def.h"
#include "dbf/little_endian.h"

namespace quillbox::dbf {
namespace {

// Offset 1 leaves byte 0 to the record's deletion mark. Width and decimals are set before
// SetNativeFieldType because the type of a numeric field depends on them, and that call is the
// last to touch the field.
FieldDef MakeField(char letter, int width, int decimals = 0) {
  FieldDef field;
  field.field_name_ = "F";
  field.size_ = width;
  field.precision_ = decimals;
  field.offset_ = 1;
  field.SetNativeFieldType(letter, 4);
  return field;
}

// A record holding text in the field that starts at offset 1.
std::vector<uint8_t> Record(const std::string& field_bytes) {
  std::vector<uint8_t> record(1 + field_bytes.size(), ' ');
  std::memcpy(record.data() + 1, field_bytes.data(), field_bytes.size());
  return record;
}

TEST(FieldTypeTest, LettersMapByWidthAndDecimals) {
  struct Case {
    char letter;
    int width;
    int decimals;
    FieldType type;
  };
  // Without decimals the width picks an integer type that holds every number of that many digits:
  // 9999 fits 16 bits, 999999999 fits 32, but ten digits can pass 2147483647 and need 64. Decimals
  // make the field a float whatever its width. Letters that are not known map to Unknown and raise
  // no error.
  const Case cases[] = {
      {'C', 10, 0, FieldType::String},  {'c', 10, 0, FieldType::String},
      {'N', 4, 0, FieldType::Smallint}, {'N', 5, 0, FieldType::Integer},
      {'N', 9, 0, FieldType::Integer},  {'N', 10, 0, FieldType::Largeint},
      {'F', 4, 0, FieldType::Smallint}, {'N', 8, 2, FieldType::Float},
      {'F', 12, 3, FieldType::Float},   {'L', 1, 0, FieldType::Boolean},
      {'D', 8, 0, FieldType::Date},     {'M', 10, 0, FieldType::Memo},
      {'B', 10, 0, FieldType::Blob},    {'G', 10, 0, FieldType::DBaseOle},
      {'I', 4, 0, FieldType::Integer},  {'O', 8, 0, FieldType::Float},
      {'@', 8, 0, FieldType::DateTime}, {'T', 8, 0, FieldType::DateTime},
      {'Y', 8, 0, FieldType::BCD},      {'0', 4, 0, FieldType::Bytes},
      {'+', 4, 0, FieldType::Unknown},  {'X', 4, 0, FieldType::Unknown},
      {'\0', 4, 0, FieldType::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + " " + std::to_string(c.width));
    EXPECT_EQ(c.type, MakeField(c.letter, c.width, c.decimals).field_type_);
  }
}

TEST(CodecTest, ReadsTextEncodedFields) {
  struct Case {
    char letter;
    int decimals;
    std::string bytes;
    bool present;
    FieldValue value;
  };
  // Present and valid are separate matters: only blanks count as absent, while text that does not
  // parse is present and reads as zero. So "7x " gives 0 and not 7, a decimal comma gives 0.0, and
  // 20230229, a day that does not exist, gives 0.0. Text loses trailing spaces but keeps leading
  // ones, and ends at a NUL; that literal needs its length of 5, or it would stop at the NUL
  // itself. Of the logical letters tried, T and t are true and Y is not.
  const Case cases[] = {
      {'C', 0, "  ab c   ", true, std::string("  ab c")},
      {'C', 0, "         ", false, std::string()},
      {'C', 0, std::string("ab\0cd", 5), true, std::string("ab")},
      {'L', 0, "T", true, true},
      {'L', 0, "t", true, true},
      {'L', 0, "Y", true, false},
      {'L', 0, "?", true, false},
      {'L', 0, " ", false, false},
      {'N', 0, " 7 ", true, int64_t{7}},
      {'N', 0, "7x ", true, int64_t{0}},
      {'N', 0, "-12", true, int64_t{-12}},
      {'N', 0, "   ", false, int64_t{0}},
      {'N', 2, " 12.50", true, 12.5},
      {'N', 2, "  1,50", true, 0.0},
      {'N', 2, " -0.25", true, -0.25},
      {'D', 0, "20240229", true, 45351.0},
      {'D', 0, "20230229", true, 0.0},
      {'D', 0, "        ", false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + " [" + c.bytes + "]");
    const FieldDef field = MakeField(c.letter, static_cast<int>(c.bytes.size()), c.decimals);
    const std::vector<uint8_t> record = Record(c.bytes);
    FieldValue value;
    EXPECT_EQ(c.present, GetFieldData(field, field.field_type_, record.data(), &value));
    // What a blank field leaves in the value is not fixed here, only that it reports false.
    if (c.present) {
      EXPECT_EQ(c.value, value);
    }
  }
}

TEST(CodecTest, WritesTextEncodedFieldsWithTruncation) {
  struct Case {
    char letter;
    int width;
    int decimals;
    FieldValue value;
    std::string stored;
  };
  // Text is cut on the right, integers on the left: 123456 in five places keeps "23456", and
  // -12345 keeps its sign and loses the 1. A float is formatted with its decimals first and then
  // cut on the right, so 123.456 becomes "123.46" and in four places "123.".
  const Case cases[] = {
      {'C', 10, 0, std::string("  ab c"), "  ab c    "},
      {'C', 10, 0, std::string("abcdefghijkl"), "abcdefghij"},
      {'C', 5, 0, true, "T    "},
      {'N', 5, 0, int64_t{42}, "   42"},
      {'N', 5, 0, int64_t{-42}, "  -42"},
      {'N', 5, 0, int64_t{123456}, "23456"},
      {'N', 5, 0, int64_t{-12345}, "-2345"},
      {'N', 8, 2, 3.14159, "    3.14"},
      {'N', 4, 2, 123.456, "123."},
      {'N', 6, 2, -1.5, " -1.50"},
      {'D', 8, 0, 45351.0, "20240229"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const FieldDef field = MakeField(c.letter, c.width, c.decimals);
    // Filled with a character that no expected text contains, so a byte the write should have
    // padded but left alone shows up in the comparison.
    std::vector<uint8_t> record(1 + static_cast<size_t>(c.width), '#');
    SetFieldData(field, field.field_type_, record.data(), &c.value);
    EXPECT_EQ(c.stored, std::string(record.begin() + 1, record.end()));
  }
}

TEST(CodecTest, BooleanWriteTouchesOnlyTheFirstByteAndClearFillsSpaces) {
  // Three bytes wide on purpose: with the usual width of 1, writing the first byte and writing the
  // whole field would look the same.
  const FieldDef field = MakeField('L', 3);
  std::vector<uint8_t> record = Record("xyz");
  const FieldValue yes = true;
  SetFieldData(field, FieldType::Boolean, record.data(), &yes);
  EXPECT_EQ("Tyz", std::string(record.begin() + 1, record.end()));
  SetFieldData(field, FieldType::Boolean, record.data(), nullptr);
  EXPECT_EQ("   ", std::string(record.begin() + 1, record.end()));
}

TEST(CodecTest, NumberTextIgnoresTheLocale) {
  // A null locale only asks for the current name. It is copied into a string because the next
  // setlocale call may overwrite the returned buffer.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  const std::string restore = saved ? saved : "C";
  // Either locale will do, as both write 2.5 with a comma. When both calls fail the locale has not
  // changed, so the skip has nothing to restore.
  if (std::setlocale(LC_NUMERIC, "it_IT.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  const FieldDef field = MakeField('N', 8, 2);
  std::vector<uint8_t> record(9, ' ');
  const FieldValue value = 2.5;
  SetFieldData(field, FieldType::Float, record.data(), &value);
  FieldValue back;
  GetFieldData(field, FieldType::Float, record.data(), &back);
  // Restored before the checks, so that neither their messages nor later tests run under the comma
  // locale.
  std::setlocale(LC_NUMERIC, restore.c_str());
  EXPECT_EQ("    2.50", std::string(record.begin() + 1, record.end()));
  EXPECT_EQ(FieldValue(2.5), back);
}

TEST(CodecTest, BinaryFieldsRoundTripAndZeroReadsBlank) {
  struct Case {
    char letter;
    int width;
    FieldValue value;
  };
  // The values survive the trip exactly, which lets the test compare without a tolerance: halves
  // and quarters are exact in binary, the fractions of a day are noon and 06:00, and 12.3456 has
  // four decimals, as many as a currency field keeps.
  const Case cases[] = {
      {'I', 4, int64_t{-7}}, {'I', 4, int64_t{123456}}, {'O', 8, -2.5},    {'O', 8, 1e10},
      {'T', 8, 45351.5},     {'@', 8, 45351.25},        {'Y', 8, 12.3456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    const FieldDef field = MakeField(c.letter, c.width);
    std::vector<uint8_t> record(1 + static_cast<size_t>(c.width), 0);
    // The record is still all zero bytes here, which reads as blank for the letters I, O, T and @.
    // For Y the condition stops before the call, so nothing is claimed about it. A null value
    // pointer asks only whether the field is present.
    EXPECT_FALSE(c.letter != 'Y' && GetFieldData(field, field.field_type_, record.data(), nullptr));
    SetFieldData(field, field.field_type_, record.data(), &c.value);
    FieldValue back;
    ASSERT_TRUE(GetFieldData(field, field.field_type_, record.data(), &back));
    EXPECT_EQ(c.value, back);
  }
}

// The calendar the engine shows runs from 0001-01-01 to 9999-12-31; a date or time field
// given a value beyond it, or bytes that decode beyond it, holds or reads a blank.
TEST(CodecTest, DateTimesBeyondTheCalendarWriteAndReadBlank) {
  // Days count from 1899-12-30 as day 0, which makes 45351 the 2024-02-29 used throughout.
  constexpr double kFirstDay = -693593.0;  // 0001-01-01
  constexpr double kLastDay = 2958465.0;   // 9999-12-31
  // NaN is listed because it fails every comparison: a check that only rejects values below the
  // first or above the last day would let it through. The huge doubles do not fit any integer
  // type, so they have to be refused before a conversion. The two plain integers lie just outside
  // the calendar on either side, and the string reaches the date by way of text.
  const FieldValue beyond[] = {
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      1e300,
      -1e300,
      3e172,
      kLastDay + 1,
      kFirstDay - 0.5,
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
      int64_t{3000000},
      int64_t{-700000},
      std::string("1e300"),
  };
  for (const char letter : {'D', '@', 'T'}) {
    const FieldDef field = MakeField(letter, 8);
    // Taken by reference because the trace below finds the case number from the element's address;
    // a copy would give a meaningless difference.
    for (const FieldValue& value : beyond) {
      SCOPED_TRACE(std::string(1, letter) + " value #" +
                   std::to_string(&value - std::begin(beyond)));
      std::vector<uint8_t> record(9);
      InitRecord({field}, record.data(), record.size());
      // A real date goes in first. Without it the blank left by InitRecord would satisfy the check
      // even if the second write did nothing.
      const FieldValue day = 45351.0;
      SetFieldData(field, field.field_type_, record.data(), &day);
      SetFieldData(field, field.field_type_, record.data(), &value);
      EXPECT_FALSE(GetFieldData(field, field.field_type_, record.data(), nullptr));
    }
    // The last day of the calendar is kept, and so is the first where the timestamp's
    // bytes do not read as blank.
    for (const double day : {kLastDay + 0.5, letter == '@' ? kLastDay : kFirstDay}) {
      SCOPED_TRACE(std::string(1, letter) + " " + std::to_string(day));
      std::vector<uint8_t> record(9);
      InitRecord({field}, record.data(), record.size());
      // A D field stores eight digits of year, month and day, so a half day could not come back
      // and is dropped beforehand.
      const FieldValue value = letter == 'D' ? std::floor(day) : day;
      SetFieldData(field, field.field_type_, record.data(), &value);
      FieldValue back;
      ASSERT_TRUE(GetFieldData(field, field.field_type_, record.data(), &back));
      EXPECT_EQ(value, back);
    }
  }
}

// Bytes of a damaged file: a timestamp of any double, a day number of any integer.
TEST(CodecTest, DamagedDateTimeBytesReadBlank) {
  // Builds the eight bytes with the highest first: i = 0 shifts by 56 and takes the sign and upper
  // exponent bits, i = 7 shifts by 0.
  const auto timestamp = [](double ms) {
    std::string bytes(8, '\0');
    const auto raw = std::bit_cast<uint64_t>(ms);
    for (int i = 0; i < 8; ++i)
      bytes[static_cast<size_t>(i)] = static_cast<char>(raw >> (56 - 8 * i));
    return bytes;
  };
  // Two 32-bit integers, each with its low byte first: the day in bytes 0 to 3 and the
  // milliseconds in bytes 4 to 7. The casts to unsigned keep the shifts well defined for negative
  // values.
  const auto day_and_ms = [](int32_t day, int32_t ms) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i) {
      bytes[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(day) >> (8 * i));
      bytes[static_cast<size_t>(4 + i)] = static_cast<char>(static_cast<uint32_t>(ms) >> (8 * i));
    }
    return bytes;
  };
  // Days of a T field are Julian day numbers, so 5373485 is one past the last day allowed. The
  // last two cases pair a good day, 2460000 (2023-02-24), with an impossible time: 2147483647 ms
  // is almost 25 days, where a day has 86400000. A time of 1 ms in other cases keeps the bytes
  // from being all zero, which would read as blank for another reason.
  const std::pair<char, std::string> cases[] = {
      {'@', timestamp(std::numeric_limits<double>::quiet_NaN())},
      {'@', timestamp(std::numeric_limits<double>::infinity())},
      {'@', timestamp(-std::numeric_limits<double>::infinity())},
      {'@', timestamp(3e172 * 86400000.0)},
      {'@', timestamp(-1e300)},
      {'@', timestamp(1e300)},
      {'@', timestamp(-86400000.0 * 3)},
      {'T', day_and_ms(std::numeric_limits<int32_t>::max(), 0)},
      {'T', day_and_ms(std::numeric_limits<int32_t>::min(), 1)},
      {'T', day_and_ms(1, 1)},
      {'T', day_and_ms(5373485, 1)},  // 10000-01-01
      {'T', day_and_ms(2460000, std::numeric_limits<int32_t>::max())},
      {'T', day_and_ms(2460000, std::numeric_limits<int32_t>::min())},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [letter, bytes] = cases[i];
    SCOPED_TRACE(std::string(1, letter) + " case #" + std::to_string(i));
    const FieldDef field = MakeField(letter, 8);
    const std::vector<uint8_t> record = Record(bytes);
    FieldValue value;
    EXPECT_FALSE(GetFieldData(field, field.field_type_, record.data(), &value));
  }
}

TEST(CodecTest, OrderedFloatBytesSortLikeTheNumbers) {
  const FieldDef field = MakeField('O', 8);
  // The values lie on both sides of zero because that is where raw doubles fail: their sign bit
  // puts negatives after positives in a byte comparison, and larger magnitudes make negatives sort
  // backwards. The encoding has to undo both.
  const double values[] = {-100.0, -1.5, -0.001, 0.0, 0.001, 2.0, 1e300};
  std::vector<std::vector<uint8_t>> encoded;
  for (double v : values) {
    std::vector<uint8_t> record(9, 0);
    const FieldValue value = v;
    SetFieldData(field, FieldType::Float, record.data(), &value);
    encoded.push_back(record);
  }
  // Comparing neighbours is enough, since the order carries over to the pairs further apart. The
  // comparison starts at byte 1 to leave out the mark.
  for (size_t i = 1; i < encoded.size(); ++i) {
    EXPECT_LT(std::memcmp(encoded[i - 1].data() + 1, encoded[i].data() + 1, 8), 0) << values[i];
  }
}

TEST(CodecTest, NewRecordIsBlankInEveryTextField) {
  FieldDefs fields;
  int offset = 1;
  for (auto [letter, width, decimals] : std::vector<std::tuple<char, int, int>>{
           {'C', 10, 0}, {'N', 5, 0}, {'F', 8, 2}, {'L', 1, 0}, {'D', 8, 0}, {'I', 4, 0}}) {
    FieldDef field = MakeField(letter, width, decimals);
    // Replaces the fixed offset of MakeField so the fields lie one behind the other. After the
    // loop, offset is also the record length: 1 + 10 + 5 + 8 + 1 + 8 + 4 = 37.
    field.offset_ = offset;
    offset += width;
    fields.push_back(field);
  }
  // Filled with 0xAA so that a byte InitRecord forgets does not pass for a space or a zero.
  std::vector<uint8_t> record(static_cast<size_t>(offset), 0xAA);
  InitRecord(fields, record.data(), record.size());
  EXPECT_EQ(' ', record[0]);
  for (const FieldDef& field : fields) {
    SCOPED_TRACE(std::string(1, field.native_field_type_));
    EXPECT_FALSE(GetFieldData(field, field.field_type_, record.data(), nullptr));
  }
}

TEST(LittleEndianTest, LowByteFirstAtAnyOffset) {
  // The 0xEE bytes around the integers reveal a store that writes too far. Offsets 1 and 3 are
  // odd, so the functions cannot depend on alignment, and the 64-bit store at 3 ends exactly on
  // the last byte, 10.
  std::vector<uint8_t> bytes(11, 0xEE);
  StoreLe16(bytes, 1, 0x1234);
  StoreLe32(bytes, 3, 0x89ABCDEFu);
  EXPECT_EQ(
      (std::vector<uint8_t>{0xEE, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0xEE, 0xEE, 0xEE, 0xEE}),
      bytes);
  EXPECT_EQ(0x1234u, LoadLe16(bytes, 1));
  EXPECT_EQ(0x89ABCDEFu, LoadLe32(bytes, 3));
  StoreLe64(bytes, 3, 0x0102030405060708ull);
  EXPECT_EQ(0x0102030405060708ull, LoadLe64(bytes, 3));
  EXPECT_EQ(0x08, bytes[3]);
  EXPECT_EQ(0x01, bytes[10]);
}

// Offsets often come from a file: one that reaches past the buffer is damage, not a
// read or write of memory beyond it.
TEST(LittleEndianTest, IntegersReachingPastTheSpanAreRefused) {
  std::vector<uint8_t> bytes(8, 0);
  struct Case {
    size_t offset;
    size_t width;
    bool fits;
  };
  // The first three end exactly at byte 8 and fit. The last two catch a check that adds first:
  // SIZE_MAX + 4 wraps to 3 and SIZE_MAX - 1 + 2 wraps to 0, both of which look smaller than the
  // buffer.
  const Case cases[] = {
      {0, 8, true},  {6, 2, true},  {4, 4, true},  {7, 2, false},        {5, 4, false},
      {1, 8, false}, {8, 2, false}, {9, 2, false}, {SIZE_MAX, 4, false}, {SIZE_MAX - 1, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.width));
    // Each branch widens to uint64_t because a lambda without a stated return type needs the same
    // type from all its returns.
    auto load = [&] {
      if (c.width == 2) return uint64_t{LoadLe16(bytes, c.offset)};
      if (c.width == 4) return uint64_t{LoadLe32(bytes, c.offset)};
      return LoadLe64(bytes, c.offset);
    };
    auto store = [&] {
      if (c.width == 2) StoreLe16(bytes, c.offset, 1);
      if (c.width == 4) StoreLe32(bytes, c.offset, 1);
      if (c.width == 8) StoreLe64(bytes, c.offset, 1);
    };
    if (c.fits) {
      EXPECT_NO_THROW(load());
      EXPECT_NO_THROW(store());
    } else {
      EXPECT_THROW(load(), DbfError);
      EXPECT_THROW(store(), DbfError);
    }
  }
}

TEST(CollationTest, PlainByteOrderForDriversWithoutATable) {
  // A null table is a valid answer meaning plain byte order, not an error. CompareKeys accepts it,
  // and 'Z' (0x5A) then sorts before 'a' (0x61).
  for (uint8_t driver : {0x00, 0x03, 0x57, 0x13, 0x02}) {
    SCOPED_TRACE(int{driver});
    EXPECT_EQ(nullptr, CollationForDriver(driver));
  }
  const uint8_t upper_z = 'Z', lower_a = 'a';
  EXPECT_LT(CompareKeys(&upper_z, &lower_a, 1, nullptr), 0);
}

// Weight of each character of text under the table.
std::vector<int> Weights(CollationTable table, const std::string& text) {
  std::vector<int> out;
  // Read as unsigned char, since a signed one would turn bytes from 0x80 up into negative indexes.
  for (unsigned char c : text) out.push_back(table[c]);
  return out;
}

TEST(CollationTest, DbWinWe0DistinguishesCaseAndOrdersLowerFirst) {
  for (uint8_t driver : {0x58, 0x59}) {
    CollationTable t = CollationForDriver(driver);
    ASSERT_NE(nullptr, t);
    // With no weight shared among the 256 bytes, two keys compare equal only when their bytes are
    // the same, which is what keeps upper and lower case apart.
    std::vector<bool> used(256, false);
    for (int b = 0; b < 256; ++b) {
      EXPECT_FALSE(used[t[b]]) << "weight shared by byte " << b;
      used[t[b]] = true;
    }
    // NUL, space, other controls, punctuation, digits, letters.
    EXPECT_LT(t[0x00], t[' ']);
    EXPECT_LT(t[' '], t[0x01]);
    EXPECT_LT(t[0x1F], t['!']);
    EXPECT_LT(t['~'], t['0']);
    EXPECT_LT(t['9'], t['a']);
    // "a", "A", "ª", "á", "Á", ... then "b".
    const std::vector<int> w = Weights(t, "aA\xAA\xE1\xC1\x62");
    for (size_t i = 1; i < w.size(); ++i) EXPECT_LT(w[i - 1], w[i]) << i;
    EXPECT_LT(t['Z'], t[0xDE]);  // after every plain letter
    EXPECT_LT(t['z'], t['Z']);
  }
}

TEST(CollationTest, FoxWindowsOrdersFoldCaseAndGroupAlikeCharacters) {
  for (uint8_t driver : {0x61, 0x62}) {
    SCOPED_TRACE(int{driver});
    CollationTable t = CollationForDriver(driver);
    ASSERT_NE(nullptr, t);
    // Each string is a group whose characters must weigh the same: the two cases of a letter,
    // control characters, tab and space, the various quotes and dashes, and digits with their
    // superscripts.
    const std::vector<std::string> alike = {"aA",
                                            "\xE9\xC9",
                                            "\x01\x08\x0A\x1F\x7F",
                                            "\t ",
                                            "\"\x84\x93\x94\xAB\xBB",
                                            "'\x82\x8B\x91\x92\x9B",
                                            "-\x96\x97\xAD",
                                            "1\xB9",
                                            "2\xB2",
                                            "3\xB3"};
    for (const std::string& group : alike) {
      const std::vector<int> w = Weights(t, group);
      for (int weight : w) EXPECT_EQ(w[0], weight) << group;
    }
    // An accent still counts under these tables: é weighs more than e but less than f, so it is
    // neither folded into e nor moved behind the alphabet.
    EXPECT_LT(t['e'], t[0xE9]);  // accented after plain
    EXPECT_LT(t[0xE9], t['f']);
    EXPECT_NE(t[0x00], t[0x01]);
    const std::string alice = "alice", upper = "ALICE";
    // Keys that differ only in case compare as equal here, so for a tag with such a table they are
    // the same key.
    EXPECT_EQ(0, CompareKeys(reinterpret_cast<const uint8_t*>(alice.data()),
                             reinterpret_cast<const uint8_t*>(upper.data()), 5, t));
  }
  CollationTable de = CollationForDriver(0x61);
  EXPECT_EQ(de[0xC4], de[0xC6]);  // Ä with Æ
  EXPECT_EQ(de[0xF6], de[0x9C]);  // ö with œ
  EXPECT_LT(de[0xC4], de['b']);
  // Under 0x62 the letters Æ, Ä, Ø, Ö and Å follow Z in this order with weights of their own,
  // whereas 0x61 gives Ä and Æ one weight and puts it before b. Case is folded here too, as æ and
  // Æ show.
  CollationTable no = CollationForDriver(0x62);
  const std::vector<int> w = Weights(no, "Z\xC6\xC4\xD8\xD6\xC5");
  for (size_t i = 1; i < w.size(); ++i) EXPECT_LT(w[i - 1], w[i]) << i;
  EXPECT_EQ(no[0xE6], no[0xC6]);
}

TEST(CollationTest, OtherFoxDriversFoldCase) {
  for (uint8_t driver : {0x5E, 0x5F, 0x60, 0x68, 0x9B}) {
    SCOPED_TRACE(int{driver});
    CollationTable t = CollationForDriver(driver);
    ASSERT_NE(nullptr, t);
    // Subtracting 32 gives the capital in ASCII, as from 'a' (97) to 'A' (65).
    for (char c = 'a'; c <= 'z'; ++c)
      EXPECT_EQ(t[static_cast<uint8_t>(c)], t[static_cast<uint8_t>(c - 32)]);
  }
}

TEST(CollationTest, DosDbDriversKeepSevenBitByteOrder) {
  for (uint8_t driver : {0x1B, 0x0A, 0x1F, 0x26}) {
    SCOPED_TRACE(int{driver});
    CollationTable t = CollationForDriver(driver);
    ASSERT_NE(nullptr, t);
    // Strictly rising weights make keys of plain ASCII sort as their bytes do, capitals before
    // small letters, so case is not folded for these drivers.
    for (int b = 1; b < 128; ++b) EXPECT_LT(t[b - 1], t[b]);
  }
  // Only the upper half departs from byte order: 0x82 is above every ASCII byte, yet its weight
  // falls between those of e and f.
  CollationTable cp437 = CollationForDriver(0x1B);
  EXPECT_LT(cp437['e'], cp437[0x82]);  // é directly after e
  EXPECT_LT(cp437[0x82], cp437['f']);
}

}  // namespace
}  // namespace quillbox::dbf
