#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbox::dbf {

// A 256-entry weight table (weight of each byte value); nullptr means plain byte order.
using CollationTable = const uint8_t*;

// The key order of an index for the language driver byte of its table, or, when that
// is 0, the byte stored in the index file header.
CollationTable CollationFor(uint8_t table_driver, uint8_t index_driver);
CollationTable CollationForDriver(uint8_t language_driver);

// Compares two keys of length bytes position by position; <0, 0 or >0.
int CompareKeys(const uint8_t* a, const uint8_t* b, size_t length, CollationTable table);

}  // namespace quillbox::dbf
