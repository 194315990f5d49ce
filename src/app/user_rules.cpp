#include "app/user_rules.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <strings.h>
#include <system_error>

namespace quillbox::app {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Describe(UserFault fault, const std::string& value) {
  switch (fault) {
    case UserFault::NoUserName:
      return "the user name must not be empty";
    case UserFault::NoPassword:
      return "the password must not be empty";
    case UserFault::IdNotANumber:
      return "the ID must be a number, not \"" + value + "\"";
    case UserFault::HomeNotAbsolute:
      return "the home directory must be an absolute path without surrounding blanks, not \"" +
             value + "\"";
    case UserFault::HomeMissing:
      return "the home directory \"" + value + "\" is not an existing directory";
  }
  return "the user record is not valid";
}

}  // namespace

UserRuleError::UserRuleError(UserFault fault, std::string value)
    : std::runtime_error(Describe(fault, value)), fault_(fault), value_(std::move(value)) {}

void CheckUserName(const std::string& value) {
  if (Trimmed(value).empty()) throw UserRuleError(UserFault::NoUserName, value);
}

void CheckPassword(const std::string& value) {
  if (Trimmed(value).empty()) throw UserRuleError(UserFault::NoPassword, value);
}

void CheckUserId(const std::string& value) {
  if (!IsDigits(Trimmed(value))) throw UserRuleError(UserFault::IdNotANumber, value);
}

void CheckHomeDir(const std::string& value) {
  if (value.empty() || value.front() != '/' || Trimmed(value).size() != value.size()) {
    throw UserRuleError(UserFault::HomeNotAbsolute, value);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(value, error)) {
    throw UserRuleError(UserFault::HomeMissing, value);
  }
}

void CheckUserFields(const std::map<std::string, std::string>& values) {
  using Check = void (*)(const std::string&);
  static const std::pair<const char*, Check> kRules[] = {{kUserNameField, CheckUserName},
                                                         {kPasswordField, CheckPassword},
                                                         {kIdField, CheckUserId},
                                                         {kHomeDirField, CheckHomeDir}};
  for (const auto& [field, check] : kRules) {
    if (const auto value = values.find(field); value != values.end()) check(value->second);
  }
}

long long NextUserId(const std::vector<std::string>& ids) {
  long long next = 1;
  for (const std::string& text : ids) {
    const std::string_view id = Trimmed(text);
    long long number = 0;
    if (!IsDigits(id)) continue;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
    if (error != std::errc() || end != id.data() + id.size() || number == LLONG_MAX) continue;
    next = std::max(next, number + 1);
  }
  return next;
}

std::string RightName(Right right) {
  std::string name = RightField(right);
  for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
  return name;
}

std::optional<Right> RightByName(std::string_view name) {
  for (Right right : kRights) {
    const std::string_view field = RightField(right);
    if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) {
      return right;
    }
  }
  return std::nullopt;
}

}  // namespace quillbox::app
