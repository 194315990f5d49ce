#pragma once

#include <filesystem>
#include <string>

namespace quillbox::app {

// The first user of a new data directory: the desktop's owner, with every right.
struct FirstUser {
  std::string user_name;  // UTF-8, stored in the table's code page
  std::string password;   // in clear; only its hash is stored
  std::string home_dir;
};

// Sets up `data_dir` for a first run, as `quillbox-users init` and `add` would: the
// folder and any missing one above it (private to their owner), the user table with
// its index, a new quillbox.ini with this machine's password cost (an existing one
// is left as it is), and `user`. All or nothing: when a step fails, everything this
// call made is removed again before the error is thrown. Throws UserRuleError for a
// value the user rules refuse and std::runtime_error for a name or home the table
// cannot hold or a directory that has a table already, before anything is made;
// std::runtime_error or DbfError when the disk fails.
void SetUpDataDir(const std::filesystem::path& data_dir, const FirstUser& user);

}  // namespace quillbox::app
