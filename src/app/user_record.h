#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace quillbox::app {

// The fields of a user record, by the names the table file gives them.
inline constexpr char kIdField[] = "ID";
inline constexpr char kUserNameField[] = "USERNAME";
inline constexpr char kPasswordField[] = "PASSWORD";
inline constexpr char kFullNameField[] = "NAME";
inline constexpr char kHomeDirField[] = "HOMEDIR";

// The six rights of a user; each gates some file operations.
enum class Right {
  DeleteDirectory,
  DeleteFile,
  CreateDirectory,
  Upload,
  Download,
  ChangeDirectory
};

// Every right, in the order GETUSERRIGHT reports them.
inline constexpr std::array<Right, 6> kRights = {Right::DeleteDirectory, Right::DeleteFile,
                                                 Right::CreateDirectory, Right::Upload,
                                                 Right::Download,        Right::ChangeDirectory};

// RightText indexes by the enumerator's value.
static_assert([] {
  for (size_t i = 0; i < kRights.size(); ++i) {
    if (static_cast<size_t>(kRights[i]) != i) return false;
  }
  return true;
}());

// The field that holds a right. A right is granted when its field's text is "True".
constexpr const char* RightField(Right right) {
  switch (right) {
    case Right::DeleteDirectory:
      return "CANDELDIR";
    case Right::DeleteFile:
      return "CANDELFILE";
    case Right::CreateDirectory:
      return "CANCREADIR";
    case Right::Upload:
      return "CANUPLOAD";
    case Right::Download:
      return "CANDOWNL";
    case Right::ChangeDirectory:
      return "CANCHGDIR";
  }
  return "";
}

// What the server needs of one user record, copied out of the table.
struct UserRecord {
  std::string password;
  std::string homedir;
  std::array<std::string, kRights.size()> rights;  // the fields' text, in kRights order

  const std::string& RightText(Right right) const { return rights[static_cast<size_t>(right)]; }
  bool Grants(Right right) const { return RightText(right) == "True"; }
};

}  // namespace quillbox::app
