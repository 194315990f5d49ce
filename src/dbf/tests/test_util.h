#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf/create_table.h"
#include "dbf/dbf_table.h"
#include "tests/support/temp_dir.h"

namespace quillbox::dbf::testing {

using quillbox::test_support::TempDir;

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void CopyFile(const std::string& from, const std::string& to);
bool Exists(const std::string& path);
uint64_t FileSizeOf(const std::string& path);

// A file of the project's fixtures (tests/fixtures), shared with the end-to-end tests.
std::string FixturePath(const std::string& relative);

// A user record to append.
struct TestUser {
  std::string id;
  std::string name;
  std::string password;
  bool rights = true;
};

// Creates the standard user table in dir (language driver byte as given) and its index.
void MakeUserTable(const std::string& dir, uint8_t language_driver = 0x57);
// Creates the standard user table in dir holding `users`, with its index.
void MakeUserTableWith(const std::string& dir, const std::vector<TestUser>& users);
// Opens the user table of dir with its USERNAME index.
void OpenUserTable(DbfTable& table, const std::string& dir);
void AppendUser(DbfTable& table, const TestUser& user);
// The user names in index order, read with the index itself.
std::vector<std::string> IndexOrder(DbfTable& table);

// Runs a command through /bin/sh; returns its exit status and fills output (stdout and
// stderr together).
int RunCommand(const std::string& command, std::string* output);

}  // namespace quillbox::dbf::testing
