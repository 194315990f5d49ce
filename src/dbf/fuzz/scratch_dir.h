#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace quillbox::dbf::fuzz {

// One scratch directory per process, on tmpfs when there is one, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        std::filesystem::exists("/dev/shm") ? "/dev/shm/qb-fuzz-XXXXXX" : "/tmp/qb-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quillbox::dbf::fuzz
