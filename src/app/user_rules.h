#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/user_record.h"

namespace quillbox::app {

// The rules a user record keeps, the same for the window, the tool and the table
// itself (UserTable::WriteRecord checks them again before it writes).
enum class UserFault {
  NoUserName,       // the user name is empty or blank
  NoPassword,       // the password is empty or blank
  IdNotANumber,     // the ID is not a whole number of decimal digits
  HomeNotAbsolute,  // the home is empty, relative, or has blanks around it
  HomeMissing,      // the home is not an existing directory
};

// A value breaks a rule. The message is plain English for the shell; the window
// words the fault itself from Fault() and Value().
class UserRuleError : public std::runtime_error {
 public:
  UserRuleError(UserFault fault, std::string value);
  UserFault Fault() const noexcept { return fault_; }
  // The text at fault, as it was given.
  const std::string& Value() const noexcept { return value_; }

 private:
  UserFault fault_;
  std::string value_;
};

// Each throws UserRuleError when `value` breaks its field's rule.
void CheckUserName(const std::string& value);
void CheckPassword(const std::string& value);
void CheckUserId(const std::string& value);
// A home the server can use whatever its working directory, and that names the
// directory it looks like: absolute, without blanks around it (a path with a
// trailing blank is another directory), and an existing directory (a link to one
// counts). Read at the time of the check: a home removed later is the login's
// business.
void CheckHomeDir(const std::string& value);

// Checks the fields about to be stored, by field name; fields of `values` that have
// no rule, and rules whose field is absent (an update leaves it as it is), are
// passed over. Throws UserRuleError for the first field at fault.
void CheckUserFields(const std::map<std::string, std::string>& values);

// The ID a new user gets: one more than the largest numeric ID, 1 in an empty table.
// IDs that are not whole numbers (or too large to count on) take no part.
long long NextUserId(const std::vector<std::string>& ids);

// The name of a right as users type it: its field's name in lower case ("candownl").
std::string RightName(Right right);
// The right a name stands for, whatever its case; nullopt for no right.
std::optional<Right> RightByName(std::string_view name);

}  // namespace quillbox::app
