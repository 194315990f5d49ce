#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillbox::test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Throws std::runtime_error when it
// cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Every path under `root`, relative to it, sorted: what a test left on the disk.
std::vector<std::string> TreeOf(const std::filesystem::path& root);

// Whole-file helpers for test data; both throw std::runtime_error on failure.
std::string ReadTextFile(const std::filesystem::path& path);
void WriteTextFile(const std::filesystem::path& path, const std::string& content);

}  // namespace quillbox::test_support
