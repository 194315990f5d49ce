#include "app/home_paths.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillbox::app {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The names of an FTP path after "", "." and ".." have been applied.
std::vector<std::string_view> KeptNames(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view name = path.substr(start, end - start);
    if (name == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!name.empty() && name != ".") {
      kept.push_back(name);
    }
    start = end + 1;
  }
  return kept;
}

bool HasDotName(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view name = path.substr(start, end - start);
    if (name == "." || name == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string JoinFromRoot(const std::vector<std::string_view>& names) {
  if (names.empty()) return "/";
  std::string result;
  for (std::string_view name : names) {
    result += '/';
    result += name;
  }
  return result;
}

}  // namespace

std::string TranslatePath(std::string_view ftp_path, std::string_view home_dir) {
  if (home_dir.empty()) throw HomePathError(kNoHomeDirectory);
  if (ftp_path.find('\0') != std::string_view::npos ||
      home_dir.find('\0') != std::string_view::npos) {
    throw HomePathError(kInvalidFilename);
  }
  std::string local(home_dir);
  for (char& c : local) {
    if (c == '\\') c = '/';
  }
  const std::vector<std::string_view> names = KeptNames(ftp_path);
  if (local == "/") return JoinFromRoot(names);
  if (local.back() == '/') local.pop_back();
  for (std::string_view name : names) {
    local += '/';
    local += name;
  }
  return local;
}

std::string GetNewDirectory(std::string_view current_dir, std::string_view requested_dir) {
  std::string result;
  if (requested_dir == "../" || requested_dir == "..") {
    if (current_dir.size() < 2) return "/";
    const size_t cut = current_dir.find_last_of("/\\", current_dir.size() - 2);
    if (cut == std::string_view::npos) return "/";
    result = current_dir.substr(0, cut + 1);
  } else if (!requested_dir.empty() && IsSeparator(requested_dir.front())) {
    result = requested_dir;
  } else {
    result = current_dir;
    // A relative name goes below the current directory, not glued to its last name.
    if (!requested_dir.empty() && !result.empty() && !IsSeparator(result.back())) result += '/';
    result += requested_dir;
  }
  if (HasDotName(result)) return JoinFromRoot(KeptNames(result));
  return result;
}

std::string SystemErrorMessage(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return "System error, (OS Code " + std::to_string(error_number) + "):\n" + text;
}

std::string DirectoryErrorMessage(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "File not found";
    case EACCES:
    case EEXIST:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY:
      return "Access denied";
    case ENAMETOOLONG:
      return "Invalid filename";
    case ENOSPC:
    case EIO:
      return "Disk Full";
    case ENOTDIR:
      return "Unknown Run-Time error : 020";
    default:
      return SystemErrorMessage(error_number);
  }
}

std::string OpenFileErrorMessage(std::string_view local_path) {
  return "Unable to open file \"" + std::string(local_path) + "\"";
}

}  // namespace quillbox::app
