/*
 * Builds a working data directory with its first user, or takes back what it recorded as made.
 * SetUpDataDir refuses bad values before touching the disk, then creates folder, table, settings
 * and user in that order. Each step needs the one before: the settings file goes into the new
 * folder, and AddFirstUser opens the table and reads the password cost from the settings.
 */
#include "app/first_setup.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "app/config.h"
#include "app/data_dir.h"
#include "app/password_hash.h"
#include "app/user_record.h"
#include "app/user_rules.h"
#include "app/user_table.h"
#include "app/user_table_schema.h"

namespace quillbox::app {

namespace {

// The user's record as the table stores it, column by column.
std::map<int, std::string> FirstRecord(const UserTableContents& contents,
                                       const std::map<std::string, std::string>& values) {
  std::map<int, std::string> record;
  for (size_t column = 0; column < contents.field_names.size(); ++column) {
    const auto value = values.find(contents.field_names[column]);
    // A column with no value given is left out of the record rather than set to an empty text.
    if (value != values.end()) record[static_cast<int>(column)] = value->second;
  }
  return record;
}

void AddFirstUser(const std::filesystem::path& data_dir, const FirstUser& user,
                  const std::string& stored_name) {
  UserTable table(data_dir.string());
  table.Open();
  // The cost comes from the settings file, so that file must be in place by now; one that was
  // there before decides with its own value.
  const std::string hash = HashPassword(user.password, table.PasswordWidth(),
                                        ReadPasswordCost((data_dir / kIniFileName).string()));
  std::map<std::string, std::string> values = {{kIdField, "1"},
                                               {kUserNameField, stored_name},
                                               {kPasswordField, hash},
                                               {kFullNameField, ""},
                                               {kHomeDirField, user.home_dir}};
  for (const Right right : kRights) values[RightField(right)] = "True";
  table.WriteRecord(0, FirstRecord(table.ReadAll(), values));
}

}  // namespace

void SetUpDataDir(const std::filesystem::path& data_dir, const FirstUser& user) {
  CheckUserName(user.user_name);
  CheckPassword(user.password);
  CheckHomeDir(user.home_dir);
  // The length is checked after conversion, because a name can take a different number of bytes in
  // the table's code page than in UTF-8.
  const std::optional<std::string> stored_name = ToTableText(user.user_name, kUserTableCodePage);
  if (!stored_name || stored_name->size() > static_cast<size_t>(kUserNameWidth)) {
    throw std::runtime_error("the user table cannot hold the user name \"" + user.user_name + "\"");
  }
  if (user.home_dir.size() > static_cast<size_t>(kHomeDirWidth)) {
    throw std::runtime_error("the user table cannot hold the home directory " + user.home_dir);
  }
  const std::filesystem::path table_path = data_dir / kUserTableName;
  const std::filesystem::path ini_path = data_dir / kIniFileName;
  std::error_code error;
  // This refusal also protects the cleanup below, which removes the table by name and would
  // otherwise delete one that was there before.
  if (std::filesystem::exists(table_path, error)) {
    throw std::runtime_error("there is a user table in " + data_dir.string() + " already");
  }
  // What this call made, in the order it made it: undone backwards on failure.
  std::vector<std::filesystem::path> made;
  try {
    made = MakeDataDir(data_dir);
    CreateUserTable(data_dir.string());
    made.push_back(table_path);
    made.push_back(std::filesystem::path(table_path).replace_extension(".mdx"));
    // A settings file found here never enters `made`, so a later failure leaves it alone.
    if (!std::filesystem::exists(ini_path, error)) {
      WriteServerSetting(ini_path.string(), kPasswordCostKey, std::to_string(ChooseYescryptCost()));
      made.push_back(ini_path);
    }
    AddFirstUser(data_dir, user, *stored_name);
  } catch (...) {
    // Files go before their folder and inner folders before outer ones, since remove takes only
    // empty directories: with /a and /a/b new, the order is settings, index, table, /a/b, /a.
    // Passing `error` keeps a failed removal from throwing, so the others still run and the first
    // exception is the one that gets out.
    for (auto it = made.rbegin(); it != made.rend(); ++it) std::filesystem::remove(*it, error);
    throw;
  }
}

}  // namespace quillbox::app
