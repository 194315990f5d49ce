/*
 * Gives tests a scratch directory tied to an object's lifetime, whole-file reading and writing,
 * and a listing of a directory tree.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

namespace quillbox::test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillbox_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so the buffer must be writable and path_ is taken from it
  // only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory: " +
                             std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Takes the error of remove_all, which would otherwise throw out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteTextFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing first brings out errors of buffered data; a failed open shows here too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> TreeOf(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    found.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // Directory iteration has no fixed order; sorting makes results comparable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace quillbox::test_support
