#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbox::dbf {

// The table file: the header area (a 32-byte header record, one 32-byte field
// descriptor per field and the terminator 0x0D, up to the header length H), then the
// records of R bytes each, record n at H + (n - 1) * R, then the end-of-file byte 0x1A.
// Integers are little-endian.
//
// Header record:
//   OFFSET SIZE DESCRIPTION
//   0      1    version byte (low 3 bits: 3 = dBase III/IV; bit 7: memo fields)
//   1      3    date of last update: year - 1900, month, day
//   4      4    record count
//   8      2    header length H (header record + descriptors + terminator)
//   10     2    record length R, including the deletion flag
//   12     16   reserved, preserved
//   28     1    production index flag
//   29     1    language driver byte
//   30     2    reserved, preserved
namespace dbf_header {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kUpdateDate = 1;
inline constexpr size_t kRecordCount = 4;
inline constexpr size_t kHeaderLength = 8;
inline constexpr size_t kRecordLength = 10;
inline constexpr size_t kProductionIndex = 28;
inline constexpr size_t kLanguageDriver = 29;
inline constexpr size_t kSize = 32;
}  // namespace dbf_header

// Field descriptor, the first at offset 32, descriptor i (from 1) at 32 * i:
//   OFFSET SIZE DESCRIPTION
//   0      11   field name, at most 10 characters, NUL-ended and NUL-filled
//   11     1    field type letter
//   12     4    reserved (0)
//   16     1    field width in bytes
//   17     1    decimal count
//   18     14   reserved (0)
// The byte after the last descriptor is the terminator.
namespace field_descriptor {
inline constexpr size_t kName = 0;
inline constexpr size_t kNameSize = 11;
inline constexpr size_t kType = 11;
inline constexpr size_t kWidth = 16;
inline constexpr size_t kDecimals = 17;
inline constexpr size_t kSize = 32;
}  // namespace field_descriptor

inline constexpr uint8_t kHeaderTerminator = 0x0D;
inline constexpr uint8_t kEndOfFile = 0x1A;
// Version byte bit that marks a table with memo or other blob fields.
inline constexpr uint8_t kMemoFlag = 0x80;

}  // namespace quillbox::dbf
