#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quillbox::dbf {

enum class FieldType {
  Unknown,
  String,
  Smallint,
  Integer,
  Largeint,
  Float,
  Boolean,
  Date,
  DateTime,
  Memo,
  Blob,
  DBaseOle,
  BCD,
  Bytes
};

const char* FieldTypeName(FieldType type);

// Days since 1899-12-30, with the time of day as the fraction.
using SerialDateTime = double;

// A value in the dataset's format: text (bytes, no conversion), integer, float,
// boolean or a date-time (as double).
using FieldValue = std::variant<std::string, int64_t, double, bool>;

// One field of the table: its name, type letter, width and place in the record.
class FieldDef {
 public:
  std::string field_name_;  // upper case
  FieldType field_type_ = FieldType::Unknown;
  char native_field_type_ = 0;  // the type letter of the file, upper case
  int size_ = 0;                // width in bytes
  int precision_ = 0;           // decimal count
  int offset_ = 0;              // position in the record; 0 is the deletion flag
  bool is_lock_field_ = false;
  bool is_system_field_ = false;

  // Upper-cases the letter and maps it, with width and decimals, to the dataset type;
  // FieldType::Unknown when the letter names no type at this table level.
  void SetNativeFieldType(char letter, int table_level);
  bool IsBlob() const {
    return field_type_ == FieldType::Memo || field_type_ == FieldType::Blob ||
           field_type_ == FieldType::DBaseOle;
  }
};

using FieldDefs = std::vector<FieldDef>;

// Reads a field of a record (the record starts with the deletion flag) as the given
// dataset type. Returns false when the field is blank; dest may be null to ask only
// that. Never throws: text that does not parse reads as 0.
bool GetFieldData(const FieldDef& field, FieldType type, const uint8_t* record, FieldValue* dest);

// Encodes a value into the record; a null source clears the field to spaces.
// Over-long text and numbers are cut to the width, never refused.
void SetFieldData(const FieldDef& field, FieldType type, uint8_t* record, const FieldValue* source);

// Fills a record with the content of a new record: spaces (a live record), with
// binary-encoded fields zeroed.
void InitRecord(const FieldDefs& fields, uint8_t* record, size_t record_size);

// Calendar helpers shared by the codec and the dataset's fields.
bool TryEncodeDate(int year, int month, int day, SerialDateTime* out);
void DecodeDate(SerialDateTime value, int* year, int* month, int* day);
// Whether a value, taken as a date-time, lies in the calendar the engine shows: from
// 0001-01-01 to the end of 9999-12-31. NaN and infinities do not.
bool IsInCalendar(SerialDateTime value);
bool IsInCalendar(const FieldValue& value);
// Whether the value fits a currency field: finite, and in ten-thousandths within 64 bits.
bool IsCurrency(const FieldValue& value);

}  // namespace quillbox::dbf
