#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillbox {

// Received bytes could not be written to their file. Told apart from the
// connection's own errors so that the reply can say why: a full disk is
// something the client must learn, since trying again will not help.
class FileWriteError : public std::runtime_error {
 public:
  FileWriteError(const std::string& what, int error_number)
      : std::runtime_error(what + ": " + std::strerror(error_number)),
        error_number_(error_number) {}

  int ErrorNumber() const noexcept { return error_number_; }
  // No space left on the device, or the user's quota is used up.
  bool DiskFull() const noexcept { return error_number_ == ENOSPC || error_number_ == EDQUOT; }

 private:
  int error_number_;
};

}  // namespace quillbox
