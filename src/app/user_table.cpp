#include "app/user_table.h"

#include "dbf/user_table_layout.h"

namespace quillbox::app {

UserTable::UserTable(std::string dir) : dir_(std::move(dir)) {
  window_cursor_.SetName("user_table");
}

void UserTable::Open() {
  std::scoped_lock lock(mutex_);
  for (dbf::DbfTable* table : {&window_cursor_, &server_cursor_}) {
    if (table->Active()) table->Close();
    dbf::ConfigureUserTable(*table, dir_);
    table->Open();
  }
}

std::optional<UserRecord> UserTable::LookUp(const std::string& user_name) {
  std::scoped_lock lock(mutex_);
  if (!server_cursor_.Locate(kUserNameField, user_name, dbf::LocateOption::CaseInsensitive)) {
    return std::nullopt;
  }
  UserRecord record;
  record.password = server_cursor_.FieldByName(kPasswordField)->AsString();
  record.homedir = server_cursor_.FieldByName(kHomeDirField)->AsString();
  for (size_t i = 0; i < kRights.size(); ++i) {
    record.rights[i] = server_cursor_.FieldByName(RightField(kRights[i]))->AsString();
  }
  return record;
}

}  // namespace quillbox::app
