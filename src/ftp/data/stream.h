#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"

namespace quillbox::ftp {

// A new file was asked for under a name that is taken.
class FileExistsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The byte stream of a transfer: a file the application opened, or a buffer.
// Used by one thread; errors are thrown as std::runtime_error.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int64_t Size() = 0;
  virtual int64_t Position() = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual void SetSize(int64_t size) = 0;
  // Reads up to `count` bytes at the position; 0 at the end.
  virtual size_t Read(char* buffer, size_t count) = 0;
  virtual void Write(const char* data, size_t count) = 0;
  // The file descriptor behind the stream, for zero-copy sending; -1 when none.
  virtual int Fd() const noexcept { return -1; }
};

// A stream over an open file; owns the descriptor (and so any lock on it).
class FileStream : public Stream {
 public:
  FileStream(UniqueFd fd, std::string path);

  int64_t Size() override;
  int64_t Position() override { return position_; }
  void SetPosition(int64_t position) override { position_ = position < 0 ? 0 : position; }
  void SetSize(int64_t size) override;
  size_t Read(char* buffer, size_t count) override;
  void Write(const char* data, size_t count) override;
  int Fd() const noexcept override { return fd_.Get(); }
  const std::string& Path() const noexcept { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  int64_t position_ = 0;
};

class MemoryStream : public Stream {
 public:
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() override { return position_; }
  void SetPosition(int64_t position) override { position_ = position < 0 ? 0 : position; }
  void SetSize(int64_t size) override { data_.resize(static_cast<size_t>(size)); }
  size_t Read(char* buffer, size_t count) override;
  void Write(const char* data, size_t count) override;
  std::string& Data() noexcept { return data_; }

 private:
  std::string data_;
  int64_t position_ = 0;
};

}  // namespace quillbox::ftp
