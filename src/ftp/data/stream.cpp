/*
 * Implements the file and memory streams that a transfer reads or fills. Both keep their own
 * position_ and move it by the bytes handled; the file stream passes it to pread and pwrite, so
 * the descriptor's own offset plays no part. Failed system calls surface as exceptions that name
 * the path.
 */
#include "ftp/data/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_write_error.h"
#include "base/retry.h"

namespace quillbox::ftp {

namespace {

// Reads errno, so it must run straight after the failed call.
[[noreturn]] void ThrowFileError(const char* what, const std::string& path) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

FileStream::FileStream(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

int64_t FileStream::Size() {
  struct stat info {};
  if (::fstat(fd_.Get(), &info) != 0) ThrowFileError("cannot examine", path_);
  return info.st_size;
}

void FileStream::SetSize(int64_t size) {
  if (RetryOnInterrupt([&] { return ::ftruncate(fd_.Get(), size); }) != 0) {
    ThrowFileError("cannot resize", path_);
  }
}

size_t FileStream::Read(char* buffer, size_t count) {
  const ssize_t n = RetryOnInterrupt([&] { return ::pread(fd_.Get(), buffer, count, position_); });
  if (n < 0) ThrowFileError("cannot read", path_);
  position_ += n;
  return static_cast<size_t>(n);
}

void FileStream::Write(const char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = RetryOnInterrupt([&] { return ::pwrite(fd_.Get(), data, count, position_); });
    // pwrite may take only part of the data, hence the loop; a return of 0 sets no errno and could
    // repeat forever, so it becomes EIO.
    if (n <= 0) throw FileWriteError("cannot write " + path_, n < 0 ? errno : EIO);
    position_ += n;
    data += n;
    count -= static_cast<size_t>(n);
  }
}

size_t MemoryStream::Read(char* buffer, size_t count) {
  if (position_ >= Size()) return 0;
  const size_t n = std::min(count, static_cast<size_t>(Size() - position_));
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

void MemoryStream::Write(const char* data, size_t count) {
  const size_t end = static_cast<size_t>(position_) + count;
  // Past the end, resize fills the gap with zero bytes: 2 bytes at position 5 of a 3-byte buffer
  // give size 7.
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + position_, data, count);
  position_ = static_cast<int64_t>(end);
}

}  // namespace quillbox::ftp
