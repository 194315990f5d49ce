/*
 * Points a table object at the user file with its user-name index, and creates that file when
 * there is none. Creation writes the bare table first, then opens it once through
 * ConfigureUserTable, so a new table is indexed by the same definition as an existing one.
 * Directories may be relative; the two helpers end them with a slash so that a file name can be
 * appended.
 */
#include "app/user_table_schema.h"

#include <unistd.h>

#include "app/user_record.h"
#include "dbf/create_table.h"
#include "dbf/dbf_table.h"

namespace quillbox::app {
namespace {

std::string WithSlash(std::string dir) {
  // An empty directory becomes "./"; back() below needs a non-empty string.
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

void ConfigureUserTable(dbf::DbfTable& table, const std::string& dir) {
  table.SetFilePath(WithSlash(dir));
  table.SetTableName(kUserTableName);
  // Clearing first keeps a second call on the same object from adding the definition twice.
  table.IndexDefs().clear();
  table.AddIndexDef(kUserNameTag, kUserNameField,
                    dbf::IndexOption::Primary | dbf::IndexOption::CaseInsensitive);
  // A user lost with the end of a cut-off file would silently lose the account.
  table.SetRefuseMissingRecords(true);
}

void CreateUserTable(const std::string& dir) {
  static const dbf::FieldSpec kFields[] = {
      {kIdField, 'C', 10},
      {kUserNameField, 'C', kUserNameWidth},
      {kPasswordField, 'C', 100},
      {kFullNameField, 'C', 50},
      {kHomeDirField, 'C', kHomeDirWidth},
      {RightField(Right::DeleteDirectory), 'L', 1},
      {RightField(Right::DeleteFile), 'L', 1},
      {RightField(Right::CreateDirectory), 'L', 1},
      {RightField(Right::Upload), 'L', 1},
      {RightField(Right::Download), 'L', 1},
      {RightField(Right::ChangeDirectory), 'L', 1},
  };
  const std::string path = Absolute(dir) + kUserTableName;
  // Stays outside the try: when the table already exists this throws, and the clean-up below would
  // unlink that table.
  dbf::CreateTable(path, kFields, kUserTableLanguageDriver);
  // Opening with the index definition creates and fills the production index.
  try {
    dbf::DbfTable table;
    ConfigureUserTable(table, Absolute(dir));
    table.SetTableName(path);
    table.Open();
    table.Close();
  } catch (...) {
    ::unlink(path.c_str());
    std::string mdx = path.substr(0, path.size() - 4) + ".mdx";
    ::unlink(mdx.c_str());
    throw;
  }
}

}  // namespace quillbox::app
