#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillbox::ftp {

// How command arguments are turned into FTP paths.
//
// The FTP namespace of this server: "/" and, under PathProcessing::DOS and
// PathProcessing::OSDependent (the server's default), "\" separate names.
// Clients on Windows send "\" between names and expect it to work; the price is
// that a local file whose name holds "\" cannot be reached over FTP. Only
// PathProcessing::Unix keeps "\" as an ordinary character.
//
// The engine resolves every argument here, once, into a resolved FTP path:
// "/" followed by names joined with "/", none of them empty, "." or "..", and
// at most a trailing "/" where the argument asked for a directory. The
// application joins that to the user's home directory and resolves nothing
// again, so this is the only place where ".." is given its meaning.
enum class PathProcessing { DOS, Unix, OSDependent, Custom };

// The server's OnCustomPathProcess: gets the argument, may rewrite it.
using CustomPathProcessor = std::function<void(std::string& path)>;

// Resolves `path` against `base_path`, with "/" as the only separator, into a
// resolved FTP path. Empty and "." names are dropped; ".." drops the name
// before it and never climbs above the root. A trailing "/" is kept when
// `path` is empty or ends with one (and the result is not "/" alone). Pure.
std::string ProcessPath(std::string_view base_path, std::string_view path);

// Separator translation before resolution: every "\" becomes "/" unless
// `processing` is PathProcessing::Unix or PathProcessing::Custom.
std::string NormalizeFtpPath(std::string_view path,
                             PathProcessing processing = PathProcessing::OSDependent);

// Drops one trailing separator; an empty result becomes "/".
// PathProcessing::Custom leaves the path unchanged.
std::string IgnoreLastPathDelim(std::string_view path,
                                PathProcessing processing = PathProcessing::OSDependent);

// Resolves a command argument against the session's current directory into a
// resolved FTP path. With PathProcessing::Custom the argument goes to `custom`
// first (when set) and what it returns is resolved like any argument.
std::string ResolvePath(std::string_view current_dir, std::string_view path,
                        PathProcessing processing = PathProcessing::OSDependent,
                        const CustomPathProcessor& custom = {});

// The directory CWD and XCWD hand to OnChangeDirectory for `argument`: "." is
// the current directory, ".." its parent (as CDUP gives it), anything else
// the argument resolved without a trailing "/".
std::string CWDDirectory(std::string_view current_dir, std::string_view argument,
                         PathProcessing processing = PathProcessing::OSDependent,
                         const CustomPathProcessor& custom = {});

// The directory CDUP and XCUP hand to OnChangeDirectory: the current
// directory's parent with a trailing "/" ("/" from the root).
std::string CDUPDirectory(std::string_view current_dir,
                          PathProcessing processing = PathProcessing::OSDependent,
                          const CustomPathProcessor& custom = {});

}  // namespace quillbox::ftp
