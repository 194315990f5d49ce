#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quillbox::dbf {

enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftLargeint,
  ftFloat,
  ftBoolean,
  ftDate,
  ftDateTime,
  ftMemo,
  ftBlob,
  ftDBaseOle,
  ftBCD,
  ftBytes
};

const char* FieldTypeName(TFieldType type);

// Days since 1899-12-30, with the time of day as the fraction.
using TDateTime = double;

// A value in the dataset's format: text (bytes, no conversion), integer, float,
// boolean or a date-time (as double).
using TFieldValue = std::variant<std::string, int64_t, double, bool>;

// One field of the table: its name, type letter, width and place in the record.
class TDbfFieldDef {
 public:
  std::string FieldName;  // upper case
  TFieldType FieldType = ftUnknown;
  char NativeFieldType = 0;  // the type letter of the file, upper case
  int Size = 0;              // width in bytes
  int Precision = 0;         // decimal count
  int Offset = 0;            // position in the record; 0 is the deletion flag
  bool IsLockField = false;
  bool IsSystemField = false;

  // Upper-cases the letter and maps it, with width and decimals, to the dataset type;
  // ftUnknown when the letter names no type at this table level.
  void SetNativeFieldType(char letter, int table_level);
  bool IsBlob() const {
    return FieldType == ftMemo || FieldType == ftBlob || FieldType == ftDBaseOle;
  }
};

using TDbfFieldDefs = std::vector<TDbfFieldDef>;

// Reads a field of a record (the record starts with the deletion flag) as the given
// dataset type. Returns false when the field is blank; dest may be null to ask only
// that. Never throws: text that does not parse reads as 0.
bool GetFieldData(const TDbfFieldDef& field, TFieldType type, const uint8_t* record,
                  TFieldValue* dest);

// Encodes a value into the record; a null source clears the field to spaces.
// Over-long text and numbers are cut to the width, never refused.
void SetFieldData(const TDbfFieldDef& field, TFieldType type, uint8_t* record,
                  const TFieldValue* source);

// Fills a record with the content of a new record: spaces (a live record), with
// binary-encoded fields zeroed.
void InitRecord(const TDbfFieldDefs& fields, uint8_t* record, size_t record_size);

// Calendar helpers shared by the codec and the dataset's fields.
bool TryEncodeDate(int year, int month, int day, TDateTime* out);
void DecodeDate(TDateTime value, int* year, int* month, int* day);

}  // namespace quillbox::dbf
