#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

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

// The reply for a directory create or remove that failed with `error_number`
// ("File not found", "Access denied", ...); reasons without a fixed text get
// SystemErrorMessage.
std::string DirectoryErrorMessage(int error_number);

// "Unable to open file "<local path>"": a download or upload that could not
// open or create its file.
std::string OpenFileErrorMessage(std::string_view local_path);

}  // namespace quillbox::app
