#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillbox::ftp {

// How command arguments are turned into FTP paths. On this system
// PathProcessing::OSDependent behaves as PathProcessing::Unix: "/" separates names and "\" is an
// ordinary character.
enum class PathProcessing { DOS, Unix, OSDependent, Custom };

// The server's OnCustomPathProcess: gets the argument, may rewrite it.
using CustomPathProcessor = std::function<void(std::string& path)>;

// Resolves `path` against `base_path` with `path_delim` as the separator.
// Relative and absolute paths alike come back with repeated separators
// collapsed and ".." names applied; ".." never climbs above the root, so a
// result that starts with the separator never names anything above it. "."
// names are kept. A trailing separator is kept when `path` is empty or ends
// with one. Pure: no file system access.
std::string ProcessPath(std::string_view base_path, std::string_view path, char path_delim = '/');

// Separator translation before resolution: PathProcessing::DOS turns every "\" into "/";
// the other settings leave the path unchanged.
std::string NormalizeFtpPath(std::string_view path,
                             PathProcessing processing = PathProcessing::OSDependent);

// Drops one trailing separator ("/", or "/" or "\" for PathProcessing::DOS); an empty
// result becomes "/". PathProcessing::Custom leaves the path unchanged.
std::string IgnoreLastPathDelim(std::string_view path,
                                PathProcessing processing = PathProcessing::OSDependent);

// Resolves a command argument against the session's current directory.
// With PathProcessing::Custom the argument goes to `custom` (unchanged when it is empty)
// and whatever it returns is the result, unresolved.
std::string DoProcessPath(std::string_view current_dir, std::string_view path,
                          PathProcessing processing = PathProcessing::OSDependent,
                          const CustomPathProcessor& custom = {});

// The parent-directory marker handed to OnChangeDirectory for "CWD ..":
// "../" ("..\" for PathProcessing::DOS; for PathProcessing::Custom the resolved parent).
std::string CDUPDir(std::string_view current_dir,
                    PathProcessing processing = PathProcessing::OSDependent,
                    const CustomPathProcessor& custom = {});

// CWD's separator clean-up: "//" -> "/", then "\\" -> "\", then "/\" -> "/",
// then "\/" -> "/", each one pass over the whole text, left to right.
std::string CleanUpCWDSeparators(std::string_view dir);

// The directory CWD and XCWD hand to OnChangeDirectory for `argument`:
// "." is the current directory, ".." the parent marker (left for the event to
// resolve), anything else the resolved path; all then separator-cleaned.
std::string CWDDirectory(std::string_view current_dir, std::string_view argument,
                         PathProcessing processing = PathProcessing::OSDependent,
                         const CustomPathProcessor& custom = {});

// The directory CDUP and XCUP hand to OnChangeDirectory: the current
// directory's parent with a trailing "/" ("/" from the root).
std::string CDUPDirectory(std::string_view current_dir,
                          PathProcessing processing = PathProcessing::OSDependent,
                          const CustomPathProcessor& custom = {});

}  // namespace quillbox::ftp
