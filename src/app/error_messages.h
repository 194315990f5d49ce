#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace quillbox::app {

// An error of the start-up or of a server action, told to the administrator in
// Italian with what to do about it: a missing or damaged user table or index, a
// port in use or not allowed. `data_dir` holds the table and the settings; `port` is
// the configured one. Errors it does not know come back as they are.
std::string ErrorForAdministrator(const std::exception& error,
                                  const std::filesystem::path& data_dir, uint16_t port);

// True when `error` is the table engine's: the user table file is not there.
bool IsMissingUserTable(const std::exception& error);

// The commands that set up `data_dir` (created when missing) with a user table and a
// first user, one per line, indented, ready to be pasted into a shell.
std::string SetUpCommands(const std::filesystem::path& data_dir);

}  // namespace quillbox::app
