#include "dbf/field_def.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace quillbox::dbf {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

const int64_t kDelphiEpoch = DaysFromCivil(1899, 12, 30);  // TDateTime 0
const int64_t kDayOneEpoch = DaysFromCivil(1, 1, 1) - 1;   // day 1 is 0001-01-01
constexpr int64_t kJulianDayOf1970 = 2440588;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string_view FieldBytes(const TDbfFieldDef& field, const uint8_t* record) {
  return {reinterpret_cast<const char*>(record + field.Offset), static_cast<size_t>(field.Size)};
}

bool ParseInteger(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = value;
  return true;
}

// Locale-independent: the decimal point is always "." in the file.
bool ParseFloat(std::string_view text, double* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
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

int ParseDatePart(std::string_view text) {
  int64_t value = 0;
  if (!ParseInteger(text, &value) || value < -100000 || value > 100000) return 1;
  return static_cast<int>(value);
}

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

uint64_t ReadLittleEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void WriteLittleEndian(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

bool AllZero(const uint8_t* p, int bytes) {
  return std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; });
}

bool IsBinaryLetter(char letter) { return std::strchr("IO@TY0", letter) != nullptr && letter != 0; }

// Right-justified decimal digits, cut to the last `width` digits.
std::string IntegerText(int64_t value, int width, bool zero_fill) {
  const bool negative = value < 0;
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  if (static_cast<int>(digits.size()) >= width) {
    out = digits.substr(digits.size() - static_cast<size_t>(width));
    if (negative && !out.empty()) out[0] = '-';
    return out;
  }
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
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::max(decimals, 0));
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
  if (static_cast<int>(text.size()) >= width) return text.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - text.size(), ' ') + text;
}

int64_t AsInt64(const TFieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18) return 0;
    return static_cast<int64_t>(std::llround(*d));
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  int64_t out = 0;
  ParseInteger(std::get<std::string>(v), &out);
  return out;
}

double AsDouble(const TFieldValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  double out = 0;
  ParseFloat(std::get<std::string>(v), &out);
  return out;
}

bool ReadBinary(const TDbfFieldDef& field, const uint8_t* p, TFieldValue* dest) {
  const int w = field.Size;
  switch (field.NativeFieldType) {
    case 'I': {
      if (w < 4 || AllZero(p, 4)) return false;
      const auto raw = static_cast<uint32_t>(ReadBigEndian(p, 4)) ^ 0x80000000u;
      if (dest) *dest = int64_t{static_cast<int32_t>(raw)};
      return true;
    }
    case 'O': {
      if (w < 8 || AllZero(p, 8)) return false;
      uint64_t raw = ReadBigEndian(p, 8);
      raw = (raw & 0x8000000000000000ull) ? raw ^ 0x8000000000000000ull : ~raw;
      if (dest) *dest = std::bit_cast<double>(raw);
      return true;
    }
    case '@': {
      if (w < 8 || AllZero(p, 4) || AllZero(p + 4, 4)) return false;
      const double ms = std::bit_cast<double>(ReadBigEndian(p, 8));
      if (dest) *dest = ms / kMsPerDay + static_cast<double>(kDayOneEpoch - kDelphiEpoch);
      return true;
    }
    case 'T': {
      if (w < 8 || AllZero(p, 8)) return false;
      const auto day = static_cast<int64_t>(static_cast<int32_t>(ReadLittleEndian(p, 4)));
      const auto ms = static_cast<int64_t>(static_cast<int32_t>(ReadLittleEndian(p + 4, 4)));
      const int64_t days = day - kJulianDayOf1970 - kDelphiEpoch;
      if (dest) *dest = static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
      return true;
    }
    case 'Y': {
      if (w < 8) return false;
      const auto raw = static_cast<int64_t>(ReadLittleEndian(p, 8));
      if (dest) *dest = static_cast<double>(raw) / 10000.0;
      return true;
    }
    default:  // '0': raw bytes
      if (dest) *dest = std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(w));
      return true;
  }
}

void WriteBinary(const TDbfFieldDef& field, uint8_t* p, const TFieldValue* src) {
  const int w = field.Size;
  if (src == nullptr) {
    std::memset(p, 0, static_cast<size_t>(w));
    return;
  }
  switch (field.NativeFieldType) {
    case 'I':
      if (w >= 4) {
        const auto v = static_cast<uint32_t>(static_cast<int32_t>(AsInt64(*src)));
        WriteBigEndian(p, 4, v ^ 0x80000000u);
      }
      break;
    case 'O':
      if (w >= 8) {
        uint64_t raw = std::bit_cast<uint64_t>(AsDouble(*src));
        raw = (raw & 0x8000000000000000ull) ? ~raw : raw ^ 0x8000000000000000ull;
        WriteBigEndian(p, 8, raw);
      }
      break;
    case '@':
      if (w >= 8) {
        const double ms =
            (AsDouble(*src) - static_cast<double>(kDayOneEpoch - kDelphiEpoch)) * kMsPerDay;
        WriteBigEndian(p, 8, std::bit_cast<uint64_t>(ms));
      }
      break;
    case 'T':
      if (w >= 8) {
        const double value = AsDouble(*src);
        const double whole = std::floor(value);
        const auto day = static_cast<int64_t>(whole) + kDelphiEpoch + kJulianDayOf1970;
        const auto ms = static_cast<int64_t>(std::llround((value - whole) * kMsPerDay));
        WriteLittleEndian(p, 4, static_cast<uint64_t>(day));
        WriteLittleEndian(p + 4, 4, static_cast<uint64_t>(ms));
      }
      break;
    case 'Y':
      if (w >= 8) {
        WriteLittleEndian(p, 8, static_cast<uint64_t>(std::llround(AsDouble(*src) * 10000.0)));
      }
      break;
    default: {
      const auto* s = std::get_if<std::string>(src);
      std::memset(p, 0, static_cast<size_t>(w));
      if (s) std::memcpy(p, s->data(), std::min(s->size(), static_cast<size_t>(w)));
    }
  }
}

}  // namespace

const char* FieldTypeName(TFieldType type) {
  switch (type) {
    case ftString:
      return "String";
    case ftSmallint:
      return "Smallint";
    case ftInteger:
      return "Integer";
    case ftLargeint:
      return "Largeint";
    case ftFloat:
      return "Float";
    case ftBoolean:
      return "Boolean";
    case ftDate:
      return "Date";
    case ftDateTime:
      return "DateTime";
    case ftMemo:
      return "Memo";
    case ftBlob:
      return "Blob";
    case ftDBaseOle:
      return "DBaseOle";
    case ftBCD:
      return "BCD";
    case ftBytes:
      return "Bytes";
    default:
      return "Unknown";
  }
}

void TDbfFieldDef::SetNativeFieldType(char letter, int table_level) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  NativeFieldType = letter;
  switch (letter) {
    case 'C':
      FieldType = ftString;
      break;
    case 'N':
    case 'F':
      if (Precision > 0)
        FieldType = ftFloat;
      else if (Size <= 4)
        FieldType = ftSmallint;
      else if (Size <= 9)
        FieldType = ftInteger;
      else
        FieldType = ftLargeint;
      break;
    case 'L':
      FieldType = ftBoolean;
      break;
    case 'D':
      FieldType = ftDate;
      break;
    case 'M':
      FieldType = ftMemo;
      break;
    case 'B':
      FieldType = ftBlob;
      break;
    case 'G':
      FieldType = ftDBaseOle;
      break;
    case 'I':
      FieldType = ftInteger;
      break;
    case 'O':
      FieldType = ftFloat;
      break;
    case '@':
      FieldType = ftDateTime;
      break;
    case 'T':
      FieldType = ftDateTime;
      break;
    case 'Y':
      FieldType = ftBCD;
      break;
    case '0':
      FieldType = ftBytes;
      break;
    case '+':
      FieldType = table_level == 7 ? ftInteger : ftUnknown;
      break;
    default:
      FieldType = ftUnknown;
  }
}

bool TryEncodeDate(int year, int month, int day, TDateTime* out) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int limit = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > limit) return false;
  *out = static_cast<double>(DaysFromCivil(year, month, day) - kDelphiEpoch);
  return true;
}

void DecodeDate(TDateTime value, int* year, int* month, int* day) {
  CivilFromDays(static_cast<int64_t>(std::floor(value)) + kDelphiEpoch, year, month, day);
}

bool GetFieldData(const TDbfFieldDef& field, TFieldType type, const uint8_t* record,
                  TFieldValue* dest) {
  if (field.Size <= 0) return false;
  if (IsBinaryLetter(field.NativeFieldType)) return ReadBinary(field, record + field.Offset, dest);

  std::string_view text = FieldBytes(field, record);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (type != ftString) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  if (text.empty()) {
    if (dest && type == ftString) *dest = std::string();
    return false;
  }
  if (dest == nullptr) return true;
  switch (type) {
    case ftString:
    case ftBytes:
      *dest = std::string(text.substr(0, std::min(text.find('\0'), text.size())));
      break;
    case ftBoolean:
      *dest = text.front() == 'T' || text.front() == 't';
      break;
    case ftSmallint:
    case ftInteger:
    case ftLargeint:
    case ftMemo:
    case ftBlob:
    case ftDBaseOle: {
      int64_t value = 0;
      if (!ParseInteger(text, &value)) value = 0;
      if (type == ftSmallint) value = static_cast<int16_t>(value);
      if (type == ftInteger) value = static_cast<int32_t>(value);
      *dest = value;
      break;
    }
    case ftFloat:
    case ftBCD: {
      double value = 0;
      if (!ParseFloat(text, &value)) value = 0;
      *dest = value;
      break;
    }
    case ftDate:
    case ftDateTime: {
      const int year = ParseDatePart(text.substr(0, 4));
      const int month = ParseDatePart(text.size() > 4 ? text.substr(4, 2) : std::string_view());
      const int day = ParseDatePart(text.size() > 6 ? text.substr(6, 2) : std::string_view());
      TDateTime value = 0;
      if (!TryEncodeDate(year, month, day, &value)) value = 0;
      *dest = value;
      break;
    }
    default:
      return false;
  }
  return true;
}

void SetFieldData(const TDbfFieldDef& field, TFieldType type, uint8_t* record,
                  const TFieldValue* source) {
  if (field.Size <= 0) return;
  uint8_t* p = record + field.Offset;
  const auto width = static_cast<size_t>(field.Size);
  if (IsBinaryLetter(field.NativeFieldType)) {
    WriteBinary(field, p, source);
    return;
  }
  if (source == nullptr) {
    std::memset(p, ' ', width);
    return;
  }
  auto put = [&](const std::string& text) {
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(text.size(), width));
  };
  switch (type) {
    case ftString:
    case ftBytes: {
      std::string text;
      if (const auto* s = std::get_if<std::string>(source)) {
        text = s->substr(0, std::min(s->find('\0'), s->size()));
      } else if (const auto* b = std::get_if<bool>(source)) {
        text.assign(1, *b ? 'T' : 'F');
      } else if (const auto* i = std::get_if<int64_t>(source)) {
        text = std::to_string(*i);
      } else {
        text = FloatText(std::get<double>(*source), 0, field.Precision);
      }
      put(text);
      break;
    }
    case ftBoolean: {
      bool value;
      if (const auto* b = std::get_if<bool>(source))
        value = *b;
      else
        value = AsInt64(*source) != 0;
      p[0] = value ? 'T' : 'F';
      break;
    }
    case ftSmallint:
    case ftInteger:
    case ftLargeint:
      put(IntegerText(AsInt64(*source), field.Size, false));
      break;
    case ftMemo:
    case ftBlob:
    case ftDBaseOle:
      put(IntegerText(AsInt64(*source), field.Size, true));
      break;
    case ftFloat:
    case ftBCD:
      put(FloatText(AsDouble(*source), field.Size, field.Precision));
      break;
    case ftDate:
    case ftDateTime: {
      int y = 0, m = 0, d = 0;
      DecodeDate(AsDouble(*source), &y, &m, &d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y % 10000, m, d);
      std::memcpy(p, buf, std::min<size_t>(8, width));
      break;
    }
    default:
      break;
  }
}

void InitRecord(const TDbfFieldDefs& fields, uint8_t* record, size_t record_size) {
  std::memset(record, ' ', record_size);
  for (const TDbfFieldDef& field : fields) {
    const char letter = field.NativeFieldType;
    if (IsBinaryLetter(letter) || letter == 'W' || (letter == 'M' && field.Size == 4)) {
      if (static_cast<size_t>(field.Offset) + static_cast<size_t>(field.Size) <= record_size) {
        std::memset(record + field.Offset, 0, static_cast<size_t>(field.Size));
      }
    }
  }
}

}  // namespace quillbox::dbf
