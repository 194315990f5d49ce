#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillbox::dbf {

// One column of a new table: name (at most 10 characters), type letter (C, N, F, L,
// D), width in bytes and decimal count.
struct FieldSpec {
  std::string name;
  char type;
  int width;
  int decimals = 0;
};

// Creates an empty level-4 table file (version 0x03) with the given fields and
// language driver byte. The file is written under a temporary name and then linked into
// place, so a failure leaves nothing behind and an existing table is never replaced.
// Throws DbfError for a bad field list, an existing file or a failed write.
void CreateTable(const std::string& file_name, std::span<const FieldSpec> fields,
                 uint8_t language_driver);

}  // namespace quillbox::dbf
