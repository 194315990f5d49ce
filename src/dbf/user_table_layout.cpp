/*
 * Creates the application's user table and sets a table object up to open it. CreateUserTable
 * writes the table file, then opens it through ConfigureUserTable so that the index comes to exist
 * too, and removes both files if that second step fails.
 */
#include "dbf/user_table_layout.h"

#include <unistd.h>

#include "dbf/create_table.h"

namespace quillbox::dbf {
namespace {

std::string WithSlash(std::string dir) {
  // back() needs a non-empty string, so an empty directory becomes "." first and ends up as "./".
  if (dir.empty()) dir.assign(1, '.');
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return WithSlash(dir);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return WithSlash(dir);
  return WithSlash(std::string(cwd) + "/" + dir);
}

}  // namespace

void ConfigureUserTable(DbfTable& table, const std::string& dir) {
  table.SetFilePath(WithSlash(dir));
  table.SetTableName(kUserTableName);
  table.IndexDefs().clear();
  table.AddIndexDef(kUserNameTag, "USERNAME", IndexOption::Primary | IndexOption::CaseInsensitive);
  // A user lost with the end of a cut-off file would silently lose the account.
  table.SetRefuseMissingRecords(true);
}

void CreateUserTable(const std::string& dir) {
  static const FieldSpec kFields[] = {
      {"ID", 'C', 10},       {"USERNAME", 'C', 20}, {"PASSWORD", 'C', 100}, {"NAME", 'C', 50},
      {"HOMEDIR", 'C', 254}, {"CANDELDIR", 'L', 1}, {"CANDELFILE", 'L', 1}, {"CANCREADIR", 'L', 1},
      {"CANUPLOAD", 'L', 1}, {"CANDOWNL", 'L', 1},  {"CANCHGDIR", 'L', 1},
  };
  const std::string path = Absolute(dir) + kUserTableName;
  // Stands outside the try block: when creating the file itself throws, nothing is deleted.
  CreateTable(path, kFields, kUserTableLanguageDriver);
  // Opening with the index definition creates and fills the production index.
  try {
    DbfTable table;
    ConfigureUserTable(table, Absolute(dir));
    table.SetTableName(path);
    table.Open();
    table.Close();
  } catch (...) {
    ::unlink(path.c_str());
    // Swaps the last four characters for ".mdx", so the table name has to end in a dot and three
    // letters.
    std::string mdx = path.substr(0, path.size() - 4) + ".mdx";
    ::unlink(mdx.c_str());
    throw;
  }
}

}  // namespace quillbox::dbf
