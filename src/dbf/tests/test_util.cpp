/*
 * Helpers for the table engine's tests: raw file access, building and filling a user table, and
 * running a command line. The table helpers build on one another: MakeUserTableWith creates the
 * file, opens it with its index definition and appends the users one by one. ReadFile and
 * WriteFile report errors by throwing, while the two stat-based queries fold them into their
 * result.
 */
#include "dbf/tests/test_util.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "dbf/index_file.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf::testing {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The source is read whole before the target is opened, so a source that cannot be opened throws
// and leaves the target as it was.
void CopyFile(const std::string& from, const std::string& to) { WriteFile(to, ReadFile(from)); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t FileSizeOf(const std::string& path) {
  struct stat st;
  // A missing file and an empty one both give 0; Exists tells them apart.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string FixturePath(const std::string& relative) {
  return std::string(QB_FIXTURES) + "/" + relative;
}

void MakeUserTable(const std::string& dir, uint8_t language_driver) {
  CreateTable(dir + "/" + testing::kUserTableName, UserTableFields(), language_driver);
}

void MakeUserTableWith(const std::string& dir, const std::vector<TestUser>& users) {
  MakeUserTable(dir);
  DbfTable table;
  OpenUserTable(table, dir);
  for (const TestUser& user : users) AppendUser(table, user);
}

void OpenUserTable(DbfTable& table, const std::string& dir) {
  testing::ConfigureUserTable(table, dir);
  table.Open();
}

void AppendUser(DbfTable& table, const TestUser& user) {
  table.Append();
  table.FieldByName("ID")->SetAsString(user.id);
  table.FieldByName("USERNAME")->SetAsString(user.name);
  table.FieldByName("PASSWORD")->SetAsString(user.password);
  table.FieldByName("NAME")->SetAsString("User " + user.name);
  table.FieldByName("HOMEDIR")->SetAsString("/tmp/" + user.name);
  for (const char* right :
       {"CANDELDIR", "CANDELFILE", "CANCREADIR", "CANUPLOAD", "CANDOWNL", "CANCHGDIR"}) {
    table.FieldByName(right)->SetAsBoolean(user.rights);
  }
  table.Post();
}

std::vector<std::string> IndexOrder(DbfTable& table) {
  std::vector<std::string> names;
  IndexFile* index = table.File()->GetIndexByName("USERNAME");
  if (index == nullptr) return names;
  index->SetIndexName("USERNAME");
  for (const auto& [key, rec_no] : index->DumpKeys()) {
    std::string name = key;
    // Cuts trailing blanks: in "ann  " the last other character is at 2, so erasing starts at 3.
    // For a key of blanks alone npos + 1 wraps to 0 and the name becomes empty.
    name.erase(name.find_last_not_of(' ') + 1);
    names.push_back(name);
  }
  return names;
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  // The output is read to its end first, because pclose closes the pipe and would cut off a
  // command still writing.
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // A command that ends with "exit 3" gives 3; one killed by a signal gives -1, as a failed popen
  // does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillbox::dbf::testing
