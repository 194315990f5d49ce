#include "app/home_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillbox::app {

namespace {

// True when `ftp_path` is in the engine's resolved form.
bool IsResolved(std::string_view ftp_path) {
  if (ftp_path == "/") return true;
  if (ftp_path.empty() || ftp_path.front() != '/') return false;
  std::string_view names = ftp_path.substr(1);
  if (names.back() == '/') names.remove_suffix(1);
  size_t start = 0;
  while (start <= names.size()) {
    const size_t end = std::min(names.find('/', start), names.size());
    const std::string_view name = names.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string TranslatePath(std::string_view ftp_path, std::string_view home_dir) {
  if (home_dir.empty()) throw HomePathError(kNoHomeDirectory);
  if (ftp_path.find('\0') != std::string_view::npos ||
      home_dir.find('\0') != std::string_view::npos || !IsResolved(ftp_path)) {
    throw HomePathError(kInvalidFilename);
  }
  if (ftp_path.back() == '/') ftp_path.remove_suffix(1);
  std::string local(home_dir);
  std::replace(local.begin(), local.end(), '\\', '/');
  if (local.back() == '/') local.pop_back();
  local += ftp_path;
  return local.empty() ? std::string("/") : local;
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
