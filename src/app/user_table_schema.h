#pragma once

#include <string>

namespace quillbox::dbf {
class DbfTable;
}

namespace quillbox::app {

// The user table file: its name, its production index tag and the layout a new
// one gets: ID C(10), USERNAME C(20), PASSWORD C(100), NAME C(50), HOMEDIR C(254),
// then CANDELDIR, CANDELFILE, CANCREADIR, CANUPLOAD, CANDOWNL, CANCHGDIR as L(1),
// language driver 0x57 (code page 1252, plain byte order: user names are case-sensitive).
// The field names are those of user_record.h.
inline constexpr const char* kUserTableName = "quillboxuser.dbf";
inline constexpr const char* kUserNameTag = "USERNAME";
inline constexpr unsigned char kUserTableLanguageDriver = 0x57;
inline constexpr int kUserTableCodePage = 1252;
// The widths of a new table's text fields that users fill in.
inline constexpr int kUserNameWidth = 20;
inline constexpr int kHomeDirWidth = 254;

// Points a dataset at the user table in `dir` (absolute, or relative to the working
// directory) with its USERNAME index definition (distinct: one live record per user
// name). Does not open it.
void ConfigureUserTable(dbf::DbfTable& table, const std::string& dir);

// Creates an empty user table in `dir` (absolute, or relative to the working directory) and its
// production index with the USERNAME tag. Refuses to replace an existing table
// (DbfError "Table already exists: ..."); on any failure nothing is left behind.
void CreateUserTable(const std::string& dir);

}  // namespace quillbox::app
