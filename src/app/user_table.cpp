#include "app/user_table.h"

#include "dbf/user_table_layout.h"

namespace quillbox::app {

std::mutex UserTableLock;

TUserTable::TUserTable(std::string dir) : dir_(std::move(dir)) { dbfuser.SetName("dbfuser"); }

void TUserTable::Open() {
  std::scoped_lock lock(UserTableLock);
  for (dbf::TDbf* table : {&dbfuser, &server_cursor_}) {
    if (table->Active()) table->Close();
    dbf::ConfigureUserTable(*table, dir_);
    table->Open();
  }
}

void TUserTable::Close() {
  std::scoped_lock lock(UserTableLock);
  server_cursor_.Close();
  dbfuser.Close();
}

std::optional<TUserRecord> TUserTable::LookUp(const std::string& user_name) {
  std::scoped_lock lock(UserTableLock);
  if (!server_cursor_.Locate("USERNAME", user_name, dbf::loCaseInsensitive)) return std::nullopt;
  TUserRecord record;
  record.password = server_cursor_.FieldByName("PASSWORD")->AsString();
  record.homedir = server_cursor_.FieldByName("HOMEDIR")->AsString();
  for (size_t i = 0; i < kRightFields.size(); ++i) {
    record.rights[i] = server_cursor_.FieldByName(kRightFields[i])->AsString();
  }
  return record;
}

}  // namespace quillbox::app
