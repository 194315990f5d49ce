#pragma once

// A table laid out as the application's user table, for the engine's own tests,
// fuzzers and benchmarks: the engine knows no user table, yet its hardest use is
// that one, so its tests keep a copy of the layout here.

#include <array>
#include <cstdint>
#include <string>

#include "dbf/create_table.h"
#include "dbf/dbf_table.h"

namespace quillbox::dbf::testing {

inline constexpr const char* kUserTableName = "quillboxuser.dbf";

inline const std::array<FieldSpec, 11>& UserTableFields() {
  static const std::array<FieldSpec, 11> kFields = {{
      {"ID", 'C', 10},
      {"USERNAME", 'C', 20},
      {"PASSWORD", 'C', 100},
      {"NAME", 'C', 50},
      {"HOMEDIR", 'C', 254},
      {"CANDELDIR", 'L', 1},
      {"CANDELFILE", 'L', 1},
      {"CANCREADIR", 'L', 1},
      {"CANUPLOAD", 'L', 1},
      {"CANDOWNL", 'L', 1},
      {"CANCHGDIR", 'L', 1},
  }};
  return kFields;
}

// Points `table` at the table in `dir` with its distinct, case-insensitive USERNAME tag.
inline void ConfigureUserTable(DbfTable& table, const std::string& dir) {
  table.SetFilePath(dir);
  table.SetTableName(kUserTableName);
  table.IndexDefs().clear();
  table.AddIndexDef("USERNAME", "USERNAME", IndexOption::Primary | IndexOption::CaseInsensitive);
  table.SetRefuseMissingRecords(true);
}

// Creates the table in `dir` (code page 1252) and, by opening it, its index.
inline void CreateUserTable(const std::string& dir, uint8_t language_driver = 0x57) {
  CreateTable(dir + "/" + kUserTableName, UserTableFields(), language_driver);
  DbfTable table;
  ConfigureUserTable(table, dir);
  table.Open();
  table.Close();
}

}  // namespace quillbox::dbf::testing
