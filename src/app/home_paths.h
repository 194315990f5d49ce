#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/unique_fd.h"

namespace quillbox::app {

// A path could not be mapped into the user's home directory. The message is
// meant for the client's reply.
class HomePathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replies of the file-operation handlers.
inline constexpr char kPermissionDenied[] = "Permission denied.";
inline constexpr char kNoHomeDirectory[] = "No home directory is set for this user; access denied.";
inline constexpr char kInvalidFilename[] = "Invalid filename";

// Checks that `ftp_path` is in the engine's resolved form (see TranslatePath)
// and holds no CR, LF or NUL, and gives it relative to the home directory:
// "a/b" for "/a/b/", "." for "/". Throws HomePathError with kInvalidFilename.
std::string HomeRelativePath(std::string_view ftp_path);

// A user's home directory, opened once. Every path is resolved
// through it as a change of root would: "..", absolute and relative symlinks
// never lead outside it, while symlinks that stay inside keep working. The
// home path itself is the administrator's and is followed as written.
// Not shared between threads; the descriptor of the directory is, among all
// the homes opened on the same directory.
class HomeDirectory {
 public:
  // Throws HomePathError with kNoHomeDirectory when `home_dir` is empty. A
  // home that cannot be opened is no error here: every operation through it
  // then fails with the reason.
  explicit HomeDirectory(std::string_view home_dir);

  // open(2) of the object a resolved FTP path names, with `flags` (O_CLOEXEC
  // is added). On failure the descriptor is invalid and errno tells why.
  // Throws HomePathError for a path HomeRelativePath refuses.
  UniqueFd Open(std::string_view ftp_path, int flags, mode_t mode = 0) const;

  // The directory that holds the last name of a resolved FTP path, opened
  // O_PATH for the *at() calls, and that name, which is never followed. For
  // the home itself the directory is the home and the name ".".
  struct Entry {
    UniqueFd parent;
    std::string name;
  };
  // On failure `parent` is invalid and errno tells why. Throws as Open.
  Entry OpenParent(std::string_view ftp_path) const;

  bool Opened() const noexcept { return root_ != nullptr; }

 private:
  UniqueFd OpenRelative(const std::string& relative, int flags, mode_t mode) const;

  std::shared_ptr<const UniqueFd> root_;  // null when the home could not be opened
  int open_error_ = 0;                    // why root_ could not be opened
};

// Joins a resolved FTP path (the engine's form: "/" and names none of which is
// empty, "." or "..", perhaps a trailing "/") to `home_dir`, giving the local
// path; "/" is the home directory itself. Nothing is resolved again here: the
// engine is the one place that gives ".." its meaning, and a path not in that
// form is refused, so no mistake there can reach outside the home directory.
// "\" in `home_dir` counts as "/". Pure: the disk is not looked at.
// Throws HomePathError with kNoHomeDirectory when `home_dir` is empty, and
// with kInvalidFilename when the path is not resolved or either text holds a
// NUL byte (the system would cut the path there).
std::string TranslatePath(std::string_view ftp_path, std::string_view home_dir);

// "System error, (OS Code %d):", a line break, and the system's text for
// `error_number`: the reply for a delete or rename the file system refused.
std::string SystemErrorMessage(int error_number);

// The reply for a directory create or remove that failed with `error_number`:
// the system's text for it as a sentence ("Directory not empty.", "Not a
// directory.", ...), and kPermissionDenied for a refused permission.
std::string DirectoryErrorMessage(int error_number);

// A resolved FTP path as replies name an object: without a trailing "/".
// Replies name what the client sees, never where it lies on the server.
std::string FtpPathName(std::string_view ftp_path);

// "<FTP path>: <the system's text for error_number>.": why an object the
// client named could not be used.
std::string PathErrorMessage(std::string_view ftp_path, int error_number);

// "Unable to open file "<FTP path>"": a download or upload that could not
// open or create its file. The client's own path is named: where its home
// lies on the server is none of its business.
std::string OpenFileErrorMessage(std::string_view ftp_path);

}  // namespace quillbox::app
