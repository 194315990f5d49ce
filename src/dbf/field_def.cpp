/*
 * Converts field values between their bytes in a record buffer and FieldValue. GetFieldData and
 * SetFieldData both split on the native type letter: binary letters go to ReadBinary and
 * WriteBinary, the others are handled as blank-padded text according to the field type. Dates pass
 * through as a SerialDateTime, a count of days from 1899-12-30 with the time as a fraction, and
 * the calendar helpers at the top translate between such counts and year, month and day. A blank
 * text field reads as null, so InitRecord fills a new record with blanks and zeroes the binary
 * fields.
 */
#include "dbf/field_def.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "dbf/little_endian.h"

namespace quillbox::dbf {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is taken to start in March, so January and February belong to the year before and the
  // leap day falls at its end.
  y -= m <= 2;
  // Integer division rounds towards zero; subtracting 399 makes negative years round down to their
  // 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of era
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same years starting in March.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, leaving whole years of 365 days. For day 0 the day of
  // era is 135080, and (135080 - 92 + 3 - 0) / 365 gives year 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

// Days relative to 1970-01-01 of the day numbers that date-time values count from.
const int64_t kSerialDayZero =
    DaysFromCivil(1899, 12, 30);  // a SerialDateTime's day 0 is 1899-12-30
// This is the day before 0001-01-01, the timestamp's day 0. It lies 693594 days before the serial
// day 0, so a timestamp of 693594 days is 1899-12-30.
const int64_t kTimestampDayOne = DaysFromCivil(1, 1, 1) - 1;  // a timestamp's day 1 is 0001-01-01
// The Julian day number of 1970-01-01.
constexpr int64_t kJulianDayOf1970 = 2440588;
// The calendar runs from -693593 (0001-01-01) up to but not including 2958466 (10000-01-01), so a
// time late on 9999-12-31 still belongs to it. Both limits need kSerialDayZero, which must stay
// defined above them.
const auto kFirstCalendarDay = static_cast<double>(DaysFromCivil(1, 1, 1) - kSerialDayZero);
const auto kEndOfCalendar = static_cast<double>(DaysFromCivil(10000, 1, 1) - kSerialDayZero);
// A currency field holds ten-thousandths of a unit.
constexpr double kCurrencyScale = 10000.0;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The view points into the record and copies nothing, so it must not outlive the buffer.
std::string_view FieldBytes(const FieldDef& field, const uint8_t* record) {
  return {reinterpret_cast<const char*>(record + field.offset_), static_cast<size_t>(field.size_)};
}

bool ParseInteger(std::string_view text, int64_t* out) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12A" is refused although it starts with digits. On failure
  // *out is left alone, and AsInt64 relies on that for its 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = value;
  return true;
}

// Locale-independent: the decimal point is always "." in the file.
bool ParseFloat(std::string_view text, double* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // std::from_chars would also accept words such as "inf" and "nan"; this filter keeps them from
  // becoming values.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' ||
          c == 'E'))
      return false;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = value;
  return true;
}

// A part that is missing or not a number counts as 1, so "199907" reads as 1999-07-01. A part of 0
// stays 0 and is refused later by TryEncodeDate.
int ParseDatePart(std::string_view text) {
  int64_t value = 0;
  if (!ParseInteger(text, &value) || value < -100000 || value > 100000) return 1;
  return static_cast<int>(value);
}

// The 'I', 'O' and '@' fields store the highest byte first.
uint64_t ReadBigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteBigEndian(uint8_t* p, int bytes, uint64_t v) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

bool AllZero(const uint8_t* p, int bytes) {
  return std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; });
}

// The test for 0 is needed because strchr also finds the terminating NUL of its string.
bool IsBinaryLetter(char letter) { return std::strchr("IO@TY0", letter) != nullptr && letter != 0; }

// Right-justified decimal digits, cut to the last `width` digits.
std::string IntegerText(int64_t value, int width, bool zero_fill) {
  const bool negative = value < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit in the
  // signed type.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  // No room is left for a separate sign, so it replaces the first digit kept: 12345 in width 3
  // gives "345", -123 gives "-23".
  if (static_cast<int>(digits.size()) >= width) {
    out = digits.substr(digits.size() - static_cast<size_t>(width));
    if (negative && !out.empty()) out[0] = '-';
    return out;
  }
  // At least one position is free here, so a sign never costs a digit. For -5 in width 4 the
  // result is "-005" with zero fill and "  -5" without.
  const size_t pad = static_cast<size_t>(width) - digits.size();
  if (zero_fill) {
    out = std::string(pad, '0') + digits;
    if (negative) out[0] = '-';
  } else {
    if (negative) digits.insert(digits.begin(), '-');
    out = std::string(static_cast<size_t>(width) - digits.size(), ' ') + digits;
  }
  return out;
}

std::string FloatText(double value, int width, int decimals) {
  char buf[400];
  // std::to_chars writes "." in any locale, as ParseFloat expects. With width 8 and 2 decimals,
  // 12.5 becomes "   12.50". A value that does not fit the buffer becomes "0".
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::max(decimals, 0));
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
  if (static_cast<int>(text.size()) >= width) return text.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - text.size(), ' ') + text;
}

int64_t AsInt64(const FieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // std::llround has no defined result outside the int64_t range, so NaN, infinities and values
    // close to that limit give 0. Others round to the nearest integer, halves away from zero.
    if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18) return 0;
    return static_cast<int64_t>(std::llround(*d));
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  int64_t out = 0;
  ParseInteger(std::get<std::string>(v), &out);
  return out;
}

double AsDouble(const FieldValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  double out = 0;
  ParseFloat(std::get<std::string>(v), &out);
  return out;
}

bool ReadBinary(const FieldDef& field, const uint8_t* p, FieldValue* dest) {
  const int w = field.size_;
  switch (field.native_field_type_) {
    case 'I': {
      // Zero bytes mean null.
      if (w < 4 || AllZero(p, 4)) return false;
      // The sign bit is stored inverted, so that the bytes compare in the order of the numbers: 5
      // is 80 00 00 05 and -1 is 7F FF FF FF.
      const auto raw = static_cast<uint32_t>(ReadBigEndian(p, 4)) ^ 0x80000000u;
      if (dest) *dest = int64_t{static_cast<int32_t>(raw)};
      return true;
    }
    case 'O': {
      if (w < 8 || AllZero(p, 8)) return false;
      uint64_t raw = ReadBigEndian(p, 8);
      // A stored top bit of 1 marks a value that is not negative, where only that bit was
      // inverted; for a negative one all bits were. So 1.0 is stored as BF F0 followed by zeros,
      // and -1.0 as 40 0F followed by FF bytes. Zero has its top bit set and stays distinct from
      // null.
      raw = (raw & 0x8000000000000000ull) ? raw ^ 0x8000000000000000ull : ~raw;
      if (dest) *dest = std::bit_cast<double>(raw);
      return true;
    }
    case '@': {
      if (w < 8 || AllZero(p, 4) || AllZero(p + 4, 4)) return false;
      const double ms = std::bit_cast<double>(ReadBigEndian(p, 8));
      // The field counts milliseconds in timestamp days; dividing gives days, and the constant
      // moves them to the serial day 0.
      const double value = ms / kMsPerDay + static_cast<double>(kTimestampDayOne - kSerialDayZero);
      if (!IsInCalendar(value)) return false;
      if (dest) *dest = value;
      return true;
    }
    case 'T': {
      if (w < 8 || AllZero(p, 8)) return false;
      const std::span<const uint8_t> bytes(p, static_cast<size_t>(w));
      const auto day = static_cast<int64_t>(static_cast<int32_t>(LoadLe32(bytes, 0)));
      const auto ms = static_cast<int64_t>(static_cast<int32_t>(LoadLe32(bytes, 4)));
      // Day 2440588 gives 25569, the serial number of 1970-01-01; with 43200000 ms the value is
      // 25569.5, noon of that day.
      const int64_t days = day - kJulianDayOf1970 - kSerialDayZero;
      const double value = static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
      // A time of day outside the day is damage, like a day outside the calendar.
      if (ms < 0 || ms >= kMsPerDay || !IsInCalendar(value)) return false;
      if (dest) *dest = value;
      return true;
    }
    case 'Y': {
      // Zero bytes are the amount 0 here, so this type has no null. A stored 12345 reads as
      // 1.2345.
      if (w < 8) return false;
      const auto raw = static_cast<int64_t>(LoadLe64({p, static_cast<size_t>(w)}, 0));
      if (dest) *dest = static_cast<double>(raw) / kCurrencyScale;
      return true;
    }
    default:  // '0': raw bytes
      // The full width is returned, including NUL bytes and blanks.
      if (dest) *dest = std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(w));
      return true;
  }
}

void WriteBinary(const FieldDef& field, uint8_t* p, const FieldValue* src) {
  const int w = field.size_;
  const bool date_time = field.native_field_type_ == '@' || field.native_field_type_ == 'T';
  // A date outside the calendar is written as null, since ReadBinary would not accept it back.
  if (src == nullptr || (date_time && !IsInCalendar(*src))) {
    std::memset(p, 0, static_cast<size_t>(w));
    return;
  }
  switch (field.native_field_type_) {
    case 'I':
      if (w >= 4) {
        const auto v = static_cast<uint32_t>(static_cast<int32_t>(AsInt64(*src)));
        WriteBigEndian(p, 4, v ^ 0x80000000u);
      }
      break;
    case 'O':
      if (w >= 8) {
        uint64_t raw = std::bit_cast<uint64_t>(AsDouble(*src));
        // The reverse of the mapping in ReadBinary; the two must change together.
        raw = (raw & 0x8000000000000000ull) ? ~raw : raw ^ 0x8000000000000000ull;
        WriteBigEndian(p, 8, raw);
      }
      break;
    case '@':
      if (w >= 8) {
        const double ms =
            (AsDouble(*src) - static_cast<double>(kTimestampDayOne - kSerialDayZero)) * kMsPerDay;
        WriteBigEndian(p, 8, std::bit_cast<uint64_t>(ms));
      }
      break;
    case 'T':
      if (w >= 8) {
        const double value = AsDouble(*src);
        // Rounding down keeps the time of day from being negative before 1899-12-30: -1.25 becomes
        // day -2 and 0.75 of a day, 18:00 on 1899-12-28.
        const double whole = std::floor(value);
        auto day = static_cast<int64_t>(whole) + kSerialDayZero + kJulianDayOf1970;
        auto ms = static_cast<int64_t>(std::llround((value - whole) * kMsPerDay));
        // The last half millisecond of a day rounds to the next day's start.
        if (ms == kMsPerDay) {
          ++day;
          ms = 0;
        }
        const std::span<uint8_t> bytes(p, static_cast<size_t>(w));
        StoreLe32(bytes, 0, static_cast<uint32_t>(day));
        StoreLe32(bytes, 4, static_cast<uint32_t>(ms));
      }
      break;
    case 'Y':
      // The dataset refuses a value out of range; anything else writing one gets zero.
      if (w >= 8) {
        // The range is checked first because std::llround is undefined for a result that does not
        // fit in 64 bits.
        const int64_t units =
            IsCurrency(*src) ? std::llround(AsDouble(*src) * kCurrencyScale) : int64_t{0};
        StoreLe64({p, static_cast<size_t>(w)}, 0, static_cast<uint64_t>(units));
      }
      break;
    default: {
      const auto* s = std::get_if<std::string>(src);
      // Zeroes the whole field first, so a short string leaves no old bytes behind it; a longer
      // one is cut to the width.
      std::memset(p, 0, static_cast<size_t>(w));
      if (s) std::memcpy(p, s->data(), std::min(s->size(), static_cast<size_t>(w)));
    }
  }
}

}  // namespace

const char* FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::String:
      return "String";
    case FieldType::Smallint:
      return "Smallint";
    case FieldType::Integer:
      return "Integer";
    case FieldType::Largeint:
      return "Largeint";
    case FieldType::Float:
      return "Float";
    case FieldType::Boolean:
      return "Boolean";
    case FieldType::Date:
      return "Date";
    case FieldType::DateTime:
      return "DateTime";
    case FieldType::Memo:
      return "Memo";
    case FieldType::Blob:
      return "Blob";
    case FieldType::DBaseOle:
      return "DBaseOle";
    case FieldType::BCD:
      return "BCD";
    case FieldType::Bytes:
      return "Bytes";
    default:
      return "Unknown";
  }
}

// The N and F cases read precision_ and size_, so both must be set before this call.
void FieldDef::SetNativeFieldType(char letter, int table_level) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  native_field_type_ = letter;
  switch (letter) {
    case 'C':
      field_type_ = FieldType::String;
      break;
    case 'N':
    case 'F':
      // The widths are chosen so that the digits fit the type: four digits reach 9999, within 16
      // bits, and nine reach 999999999, within 32 bits.
      if (precision_ > 0)
        field_type_ = FieldType::Float;
      else if (size_ <= 4)
        field_type_ = FieldType::Smallint;
      else if (size_ <= 9)
        field_type_ = FieldType::Integer;
      else
        field_type_ = FieldType::Largeint;
      break;
    case 'L':
      field_type_ = FieldType::Boolean;
      break;
    case 'D':
      field_type_ = FieldType::Date;
      break;
    case 'M':
      field_type_ = FieldType::Memo;
      break;
    case 'B':
      field_type_ = FieldType::Blob;
      break;
    case 'G':
      field_type_ = FieldType::DBaseOle;
      break;
    case 'I':
      field_type_ = FieldType::Integer;
      break;
    case 'O':
      field_type_ = FieldType::Float;
      break;
    case '@':
      field_type_ = FieldType::DateTime;
      break;
    case 'T':
      field_type_ = FieldType::DateTime;
      break;
    case 'Y':
      field_type_ = FieldType::BCD;
      break;
    case '0':
      field_type_ = FieldType::Bytes;
      break;
    case '+':
      field_type_ = table_level == 7 ? FieldType::Integer : FieldType::Unknown;
      break;
    default:
      field_type_ = FieldType::Unknown;
  }
}

bool TryEncodeDate(int year, int month, int day, SerialDateTime* out) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  // Accepts 2000-02-29 but not 1900-02-29, as a century is a leap year only when divisible by 400.
  const int limit = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > limit) return false;
  *out = static_cast<double>(DaysFromCivil(year, month, day) - kSerialDayZero);
  return true;
}

bool IsInCalendar(SerialDateTime value) {
  // NaN fails both comparisons and so counts as outside.
  return value >= kFirstCalendarDay && value < kEndOfCalendar;
}

bool IsInCalendar(const FieldValue& value) { return IsInCalendar(AsDouble(value)); }

bool IsCurrency(const FieldValue& value) {
  const double scaled = std::round(AsDouble(value) * kCurrencyScale);
  // The upper limit is excluded because 2^63 is one more than the largest int64_t, while -2^63
  // still fits.
  return scaled >= -0x1p63 && scaled < 0x1p63;
}

void DecodeDate(SerialDateTime value, int* year, int* month, int* day) {
  // A damaged binary date can hold any double, NaN included: keep the day count where
  // the conversion to an integer and the calendar arithmetic are defined.
  constexpr double kMaxDays = 1e9;
  // Rounding down drops the time of day towards the earlier date, also for negative values:
  // 25569.75 is 1970-01-01, and -0.25 is 1899-12-29.
  const double days = std::isnan(value) ? 0.0 : std::clamp(std::floor(value), -kMaxDays, kMaxDays);
  CivilFromDays(static_cast<int64_t>(days) + kSerialDayZero, year, month, day);
}

bool GetFieldData(const FieldDef& field, FieldType type, const uint8_t* record, FieldValue* dest) {
  if (field.size_ <= 0) return false;
  // Binary fields must branch off before the trimming below, which would take a data byte of 0x20
  // for a blank. The result tells whether a value is present; with a null dest only that is
  // determined.
  if (IsBinaryLetter(field.native_field_type_))
    return ReadBinary(field, record + field.offset_, dest);

  std::string_view text = FieldBytes(field, record);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Leading blanks are part of a string, but mere padding before a right-justified number.
  if (type != FieldType::String) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  if (text.empty()) {
    // A blank string field still hands out an empty string, although the result reports null.
    if (dest && type == FieldType::String) *dest = std::string();
    return false;
  }
  if (dest == nullptr) return true;
  switch (type) {
    case FieldType::String:
    case FieldType::Bytes:
      *dest = std::string(text.substr(0, std::min(text.find('\0'), text.size())));
      break;
    case FieldType::Boolean:
      *dest = text.front() == 'T' || text.front() == 't';
      break;
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::Largeint:
    case FieldType::Memo:
    case FieldType::Blob:
    // For the blob types the value is the number held in the record, not the blob's content. Text
    // that is not a number reads as 0 and counts as present.
    case FieldType::DBaseOle: {
      int64_t value = 0;
      if (!ParseInteger(text, &value)) value = 0;
      if (type == FieldType::Smallint) value = static_cast<int16_t>(value);
      if (type == FieldType::Integer) value = static_cast<int32_t>(value);
      *dest = value;
      break;
    }
    case FieldType::Float:
    case FieldType::BCD: {
      double value = 0;
      if (!ParseFloat(text, &value)) value = 0;
      *dest = value;
      break;
    }
    case FieldType::Date:
    case FieldType::DateTime: {
      const int year = ParseDatePart(text.substr(0, 4));
      // The length is checked first because substr throws when it starts past the end of the text.
      const int month = ParseDatePart(text.size() > 4 ? text.substr(4, 2) : std::string_view());
      const int day = ParseDatePart(text.size() > 6 ? text.substr(6, 2) : std::string_view());
      SerialDateTime value = 0;
      // An impossible date such as "19990231" gives 0, which is 1899-12-30, and is still reported
      // as present.
      if (!TryEncodeDate(year, month, day, &value)) value = 0;
      *dest = value;
      break;
    }
    default:
      return false;
  }
  return true;
}

void SetFieldData(const FieldDef& field, FieldType type, uint8_t* record,
                  const FieldValue* source) {
  if (field.size_ <= 0) return;
  uint8_t* p = record + field.offset_;
  const auto width = static_cast<size_t>(field.size_);
  if (IsBinaryLetter(field.native_field_type_)) {
    WriteBinary(field, p, source);
    return;
  }
  // Blanks are what GetFieldData reads as null in a text field.
  if (source == nullptr) {
    std::memset(p, ' ', width);
    return;
  }
  auto put = [&](const std::string& text) {
    // Clearing the field first removes what is left of a longer old value; text wider than the
    // field is cut, so the next field is never overwritten.
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(text.size(), width));
  };
  switch (type) {
    case FieldType::String:
    case FieldType::Bytes: {
      std::string text;
      if (const auto* s = std::get_if<std::string>(source)) {
        // Cut at the first NUL, where GetFieldData would stop reading anyway.
        text = s->substr(0, std::min(s->find('\0'), s->size()));
      } else if (const auto* b = std::get_if<bool>(source)) {
        text.assign(1, *b ? 'T' : 'F');
      } else if (const auto* i = std::get_if<int64_t>(source)) {
        text = std::to_string(*i);
      } else {
        text = FloatText(std::get<double>(*source), 0, field.precision_);
      }
      put(text);
      break;
    }
    case FieldType::Boolean: {
      bool value;
      if (const auto* b = std::get_if<bool>(source))
        value = *b;
      else
        value = AsInt64(*source) != 0;
      p[0] = value ? 'T' : 'F';
      break;
    }
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::Largeint:
      put(IntegerText(AsInt64(*source), field.size_, false));
      break;
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::DBaseOle:
      // Filled with zeros rather than blanks: 12 in width 10 is "0000000012".
      put(IntegerText(AsInt64(*source), field.size_, true));
      break;
    case FieldType::Float:
    case FieldType::BCD:
      put(FloatText(AsDouble(*source), field.size_, field.precision_));
      break;
    case FieldType::Date:
    case FieldType::DateTime: {
      const double value = AsDouble(*source);
      // A value outside the calendar becomes null, which also keeps the year within the four
      // digits written below.
      if (!IsInCalendar(value)) {
        std::memset(p, ' ', width);
        break;
      }
      int y = 0, m = 0, d = 0;
      DecodeDate(value, &y, &m, &d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y % 10000, m, d);
      std::memcpy(p, buf, std::min<size_t>(8, width));
      break;
    }
    default:
      break;
  }
}

void InitRecord(const FieldDefs& fields, uint8_t* record, size_t record_size) {
  // The blank in the first byte also marks the record as not deleted.
  std::memset(record, ' ', record_size);
  for (const FieldDef& field : fields) {
    const char letter = field.native_field_type_;
    // Blanks in a binary field would read as a number or a damaged date rather than as an empty
    // value, so these fields are zeroed.
    if (IsBinaryLetter(letter) || letter == 'W' || (letter == 'M' && field.size_ == 4)) {
      // Skips a field that reaches past the buffer, so that zeroing it cannot write beyond the
      // end.
      if (static_cast<size_t>(field.offset_) + static_cast<size_t>(field.size_) <= record_size) {
        std::memset(record + field.offset_, 0, static_cast<size_t>(field.size_));
      }
    }
  }
}

}  // namespace quillbox::dbf
