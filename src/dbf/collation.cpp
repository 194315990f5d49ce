/*
 * Chooses the sort order that belongs to a language driver byte and compares index keys by it. The
 * order is a table of 256 weights, or nullptr for plain byte order, and CompareKeys takes either
 * form.
 */
#include "dbf/collation.h"

#include <cstring>

namespace quillbox::dbf {
namespace {

#include "dbf/collation_tables.inc"

}  // namespace

CollationTable CollationForDriver(uint8_t language_driver) {
  switch (language_driver) {
    case 0x58:  // DBWINWE0
    case 0x59:  // DBWINES0
      return kDbWinWe0;
    case 0x09:
    case 0x0B:
    case 0x0D:
    case 0x0F:
    case 0x11:
    case 0x15:
    case 0x18:
    case 0x19:
    case 0x1B:
    case 0x86:
      return kDbDos437;
    case 0x0A:
    case 0x0E:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x16:
    case 0x1A:
    case 0x1D:
    case 0x25:
    case 0x37:
      return kDbDos850;
    case 0x1F:
    case 0x22:
    case 0x23:
    case 0x87:
      return kDbDos852;
    case 0x88:
      return kDbDos857;
    case 0x24:
      return kDbDos860;
    case 0x85:
    case 0x20:
      return kDbDos862;
    case 0x1C:
      return kDbDos863;
    case 0x08:
    case 0x17:
      return kDbDos865;
    case 0x26:
      return kDbDos866;
    // Thai and the double-byte Asian code pages: their 7-bit range is all that a
    // byte-wise table can order, and there it is byte order.
    case 0x4D:
    case 0x4E:
    case 0x4F:
    case 0x50:
    case 0x56:
      return nullptr;
    case 0x5E:  // FOXDE437
      return kFoxDe437;
    case 0x5F:  // FOXNO437
      return kFoxNo437;
    case 0x60:  // FOXNO850
      return kFoxNo850;
    case 0x61:  // FOXDEWIN
      return kFoxDeWin;
    case 0x62:  // FOXNOWIN
      return kFoxNoWin;
    case 0x68:  // FOXCZ895
      return kFoxCz895;
    case 0x9B:  // FOXCZWIN
      return kFoxCzWin;
    default:
      // Unlisted drivers, 0x57 among them, sort in plain byte order.
      return nullptr;
  }
}

CollationTable CollationFor(uint8_t table_driver, uint8_t index_driver) {
  // The index's byte counts only when the table's is 0: 0 with 0x58 gives kDbWinWe0, while 0x57
  // with 0x58 stays in byte order.
  return CollationForDriver(table_driver != 0 ? table_driver : index_driver);
}

// Both keys must hold `length` bytes. With a table, the first position whose weights differ
// decides, so different bytes of equal weight count as the same.
int CompareKeys(const uint8_t* a, const uint8_t* b, size_t length, CollationTable table) {
  if (table == nullptr) return std::memcmp(a, b, length);
  for (size_t i = 0; i < length; ++i) {
    const int diff = int{table[a[i]]} - int{table[b[i]]};
    if (diff != 0) return diff;
  }
  return 0;
}

}  // namespace quillbox::dbf
