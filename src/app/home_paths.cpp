#include "app/home_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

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

// A CR or LF would break the reply or listing line that shows the name; a
// NUL would cut the name short at the system call.
bool HoldsForbiddenByte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Every logged-in session holds its home open. Sessions of one home share one
// descriptor, so that ten thousand logged-in connections cost ten thousand
// descriptors rather than twenty: a process's limit is often not much more.
// Each login still opens the path afresh and shares what it finds there, by
// the directory's identity: one put in the place of a shared one since is not
// mistaken for it, and the number of a directory still held cannot be reused.
class OpenDirectories {
 public:
  std::shared_ptr<const UniqueFd> Share(UniqueFd opened) {
    struct stat info {};
    if (::fstat(opened.Get(), &info) != 0)
      return std::make_shared<const UniqueFd>(std::move(opened));
    const Identity identity{info.st_dev, info.st_ino};
    std::scoped_lock lock(lock_);
    std::weak_ptr<const UniqueFd>& entry = directories_[identity];
    if (std::shared_ptr<const UniqueFd> shared = entry.lock()) return shared;  // `opened` closes
    auto shared = std::make_shared<const UniqueFd>(std::move(opened));
    entry = shared;
    // Homes no session holds any more are dropped each time the map has
    // doubled since the last time.
    if (directories_.size() >= 2 * kept_ + 16) {
      std::erase_if(directories_, [](const auto& item) { return item.second.expired(); });
      kept_ = directories_.size();
    }
    return shared;
  }

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& identity) const noexcept {
      return std::hash<ino_t>()(identity.inode) * 31 + std::hash<dev_t>()(identity.device);
    }
  };

  std::mutex lock_;
  std::unordered_map<Identity, std::weak_ptr<const UniqueFd>, IdentityHash> directories_;
  size_t kept_ = 0;
};

OpenDirectories& SharedHomes() {
  static OpenDirectories homes;
  return homes;
}

// The kernel may give up a resolution that raced with a rename; it asks to be
// asked again.
constexpr int kOpenAttempts = 16;

}  // namespace

std::string HomeRelativePath(std::string_view ftp_path) {
  if (HoldsForbiddenByte(ftp_path) || !IsResolved(ftp_path)) throw HomePathError(kInvalidFilename);
  if (ftp_path.back() == '/') ftp_path.remove_suffix(1);
  return ftp_path.empty() ? std::string(".") : std::string(ftp_path.substr(1));
}

HomeDirectory::HomeDirectory(std::string_view home_dir) {
  if (home_dir.empty()) throw HomePathError(kNoHomeDirectory);
  std::string path(home_dir);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.find('\0') != std::string::npos) {
    open_error_ = EINVAL;
    return;
  }
  UniqueFd opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.Valid()) {
    open_error_ = errno;
    return;
  }
  root_ = SharedHomes().Share(std::move(opened));
}

UniqueFd HomeDirectory::Open(std::string_view ftp_path, int flags, mode_t mode) const {
  return OpenRelative(HomeRelativePath(ftp_path), flags, mode);
}

HomeDirectory::Entry HomeDirectory::OpenParent(std::string_view ftp_path) const {
  const std::string relative = HomeRelativePath(ftp_path);
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) {
    return {OpenRelative(".", O_PATH | O_DIRECTORY, 0), relative};
  }
  return {OpenRelative(relative.substr(0, slash), O_PATH | O_DIRECTORY, 0),
          relative.substr(slash + 1)};
}

UniqueFd HomeDirectory::OpenRelative(const std::string& relative, int flags, mode_t mode) const {
  if (root_ == nullptr) {
    errno = open_error_;
    return UniqueFd();
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Resolved as if the home were "/": no ".." or symlink climbs out of it,
  // and /proc's magic links cannot jump elsewhere.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_->Get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if ((errno != EINTR && errno != EAGAIN) || attempt + 1 >= kOpenAttempts) {
      return UniqueFd();
    }
  }
}

std::string TranslatePath(std::string_view ftp_path, std::string_view home_dir) {
  if (home_dir.empty()) throw HomePathError(kNoHomeDirectory);
  if (home_dir.find('\0') != std::string_view::npos) throw HomePathError(kInvalidFilename);
  HomeRelativePath(ftp_path);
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

namespace {

// The system's text for an error number as a sentence.
std::string ErrorSentence(int error_number) {
  char buffer[256];
  return std::string(strerror_r(error_number, buffer, sizeof buffer)) + ".";
}

}  // namespace

std::string DirectoryErrorMessage(int error_number) {
  if (error_number == EACCES || error_number == EPERM) return kPermissionDenied;
  return ErrorSentence(error_number);
}

std::string FtpPathName(std::string_view ftp_path) {
  if (ftp_path.size() > 1 && ftp_path.back() == '/') ftp_path.remove_suffix(1);
  return std::string(ftp_path);
}

std::string PathErrorMessage(std::string_view ftp_path, int error_number) {
  return FtpPathName(ftp_path) + ": " + ErrorSentence(error_number);
}

std::string OpenFileErrorMessage(std::string_view ftp_path) {
  return "Unable to open file \"" + std::string(ftp_path) + "\"";
}

}  // namespace quillbox::app
