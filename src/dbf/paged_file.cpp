#include "dbf/paged_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "dbf/dbf_error.h"

namespace quillbox::dbf {
namespace {

constexpr uint64_t kVirtualLockTop = 0x7FFFFFFF;
constexpr uint64_t kLockAllStart = 1147483647;
constexpr uint64_t kLockAllLength = 1000000001;
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// How long a shared open waits while another process holds the file exclusively
// (it is creating an index, which takes milliseconds).
constexpr int kShareWaitTries = 200;
// A read refused with EACCES (a mandatory lock elsewhere) is retried this often.
constexpr int kReadRetries = 1000;

TPagedFile::WriteFaultHook& FaultHook() {
  static TPagedFile::WriteFaultHook hook;
  return hook;
}

bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

bool IsSharedMode(TPagedFileMode mode) {
  return mode == pfReadWriteCreate || mode == pfReadWriteOpen || mode == pfReadOnly;
}

bool IsCreateMode(TPagedFileMode mode) {
  return mode == pfExclusiveCreate || mode == pfReadWriteCreate;
}

// Open-file-description locks: conflict between descriptors, even in one process.
int SetLock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TPagedFile::TPagedFile() = default;

TPagedFile::~TPagedFile() { TPagedFile::CloseFile(); }

void TPagedFile::SetWriteFaultHook(WriteFaultHook hook) { FaultHook() = std::move(hook); }

void TPagedFile::OpenFile() {
  if (FActive) return;
  FUserMode = FMode;
  if (FMode == pfMemoryCreate || FMode == pfMemoryOpen) {
    const int fd = ::memfd_create("dbf", MFD_CLOEXEC);
    if (fd < 0)
      throw EFOpenError(Format("Open: cannot create memory stream: %s.", std::strerror(errno)));
    FStream.Reset(fd);
    FNeedLocks = false;
  } else {
    const bool exists = FileExists(FFileName);
    if (!exists && FAutoCreate) {
      if (FMode == pfExclusiveOpen) FMode = pfExclusiveCreate;
      if (FMode == pfReadWriteOpen || FMode == pfReadOnly) FMode = pfReadWriteCreate;
    }
    if (!exists && !IsCreateMode(FMode)) {
      throw EFOpenError(Format("Open: file not found: \"%s\".", FFileName.c_str()));
    }
    int flags = O_CLOEXEC;
    flags |= (FMode == pfNone || FMode == pfReadOnly) ? O_RDONLY : O_RDWR;
    // A file made here is made with O_EXCL, so that two processes creating the same
    // index at once never truncate each other's work: the loser opens the winner's file.
    bool truncate = IsCreateMode(FMode) && exists;
    FCreated = false;
    int fd;
    do {
      fd = ::open(FFileName.c_str(),
                  flags | (IsCreateMode(FMode) && !exists ? O_CREAT | O_EXCL : 0), 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && IsCreateMode(FMode) && !exists) FCreated = true;
    if (fd < 0 && errno == EEXIST) {
      truncate = false;
      do {
        fd = ::open(FFileName.c_str(), flags, 0644);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
      throw EFOpenError(
          Format("Open: cannot open file \"%s\": %s.", FFileName.c_str(), std::strerror(errno)));
    }
    UniqueFd guard(fd);
    // The sharing modes: exclusive use must be alone; shared users only keep it out.
    if (FMode == pfExclusiveCreate || FMode == pfExclusiveOpen) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        throw EFOpenError(Format("Open: file is in use: \"%s\".", FFileName.c_str()));
      }
    } else if (FMode != pfNone) {
      int tries = 0;
      while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (++tries > kShareWaitTries) {
          throw EFOpenError(Format("Open: file is in exclusive use: \"%s\".", FFileName.c_str()));
        }
        std::this_thread::sleep_for(kLockRetry);
      }
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
      throw EFOpenError(
          Format("Open: cannot create file \"%s\": %s.", FFileName.c_str(), std::strerror(errno)));
    }
    FStream = std::move(guard);
    FNeedLocks = IsSharedMode(FMode);
  }
  FActive = true;
  FCachedSize = FileSize();
  FCachedRecordCount = 0;
}

void TPagedFile::CloseFile() {
  if (!FActive) return;
  if (FHeaderModified) FlushHeader();
  FStream.Reset();
  FHeader.clear();
  FMode = FUserMode;
  FActive = false;
  FFileLocked = false;
}

void TPagedFile::SetRecordSize(uint32_t size) {
  FRecordSize = size;
  FPageSize = size;
}

void TPagedFile::SetHeaderSize(uint32_t size) {
  if (FHeaderModified) FlushHeader();
  FHeaderSize = size;
  FHeader.assign(size, 0);
  if (FActive && size > 0) ReadBlock(FHeader.data(), size, FHeaderOffset);
}

uint64_t TPagedFile::CalcPageOffset(uint32_t page) const {
  if (!FPageOffsetByHeader) return static_cast<uint64_t>(page) * FPageSize;
  if (page == 0) return 0;
  return static_cast<uint64_t>(FHeaderOffset) + FHeaderSize +
         static_cast<uint64_t>(page - 1) * FPageSize;
}

size_t TPagedFile::ReadRecord(uint32_t page, uint8_t* buffer) {
  return ReadBlock(buffer, FRecordSize, CalcPageOffset(page));
}

void TPagedFile::WriteRecord(uint32_t page, const uint8_t* buffer) {
  const uint64_t offset = CalcPageOffset(page);
  if (WriteBlock(buffer, FRecordSize, offset) && offset + FRecordSize > FCachedSize) {
    FCachedSize = offset + FRecordSize;
    if (FPageSize > 0 && page > FCachedRecordCount) FCachedRecordCount = page;
  }
}

void TPagedFile::ReadHeader() {
  if (FHeaderModified) FlushHeader();
  FHeader.assign(FHeaderSize, 0);
  if (FHeaderSize > 0) ReadBlock(FHeader.data(), FHeaderSize, FHeaderOffset);
}

void TPagedFile::WriteHeader() {
  FHeaderModified = true;
  if (FNeedLocks) FlushHeader();
}

void TPagedFile::FlushHeader() {
  if (!FHeaderModified) return;
  if (FActive && !FHeader.empty()) WriteBlock(FHeader.data(), FHeader.size(), FHeaderOffset);
  FHeaderModified = false;
}

uint64_t TPagedFile::FileSize() {
  if (!FActive) return 0;
  struct stat st;
  if (::fstat(FStream.Get(), &st) != 0) return FCachedSize;
  FCachedSize = static_cast<uint64_t>(st.st_size);
  return FCachedSize;
}

uint32_t TPagedFile::GetRecordCount() {
  if (FNeedLocks) FileSize();
  if (FPageSize == 0) return 0;
  const uint64_t start = static_cast<uint64_t>(FHeaderOffset) + FHeaderSize;
  if (FCachedSize <= start) {
    FRecordCount = 0;
  } else {
    FRecordCount =
        static_cast<uint32_t>(std::min<uint64_t>((FCachedSize - start) / FPageSize, 0xFFFFFFFFu));
  }
  FCachedRecordCount = FRecordCount;
  return FRecordCount;
}

bool TPagedFile::IsRecordPresent(uint32_t page) {
  if (FNeedLocks && page <= FCachedRecordCount) return true;
  return page <= GetRecordCount();
}

size_t TPagedFile::ReadBlock(void* buffer, size_t length, uint64_t position) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  int access_retries = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(FStream.Get(), out + done, length - done, static_cast<off_t>(position + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EACCES && ++access_retries < kReadRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    break;
  }
  if (done < length) std::memset(out + done, 0, length - done);
  return done;
}

bool TPagedFile::WriteBlock(const void* buffer, size_t length, uint64_t position) {
  if (FaultHook() && FaultHook()(FFileName, position)) {
    FWriteError = true;
    return false;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pwrite(FStream.Get(), in + done, length - done, static_cast<off_t>(position + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    FWriteError = true;
    return false;
  }
  return true;
}

bool TPagedFile::LockSection(uint64_t offset, uint64_t length, bool wait) {
  if (!FNeedLocks || !FActive) return true;
  for (;;) {
    if (SetLock(FStream.Get(), F_WRLCK, offset, length) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) {
      throw EDbfError(
          Format("Lock failed on \"%s\": %s.", FFileName.c_str(), std::strerror(errno)));
    }
    if (!wait) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

void TPagedFile::UnlockSection(uint64_t offset, uint64_t length) {
  if (!FNeedLocks || !FActive) return;
  SetLock(FStream.Get(), F_UNLCK, offset, length);
}

bool TPagedFile::LockPage(uint32_t page, bool wait) {
  if (FFileLocked) return true;
  if (FVirtualLocks) return LockSection(kVirtualLockTop - page, 1, wait);
  return LockSection(CalcPageOffset(page), FPageSize, wait);
}

void TPagedFile::UnlockPage(uint32_t page) {
  if (FFileLocked) return;
  if (FVirtualLocks) {
    UnlockSection(kVirtualLockTop - page, 1);
  } else {
    UnlockSection(CalcPageOffset(page), FPageSize);
  }
}

bool TPagedFile::LockAllPages(bool wait) {
  if (FFileLocked) return true;
  FFileLocked = LockSection(kLockAllStart, kLockAllLength, wait);
  return FFileLocked;
}

void TPagedFile::UnlockAllPages() {
  if (!FFileLocked) return;
  UnlockSection(kLockAllStart, kLockAllLength);
  FFileLocked = false;
}

void TPagedFile::TryExclusive() {
  if (FTempMode != pfNone || !FNeedLocks) return;
  FTempMode = (FMode == pfReadOnly) ? pfReadOnly : pfReadWriteOpen;
  CloseFile();
  FMode = pfExclusiveOpen;
  try {
    OpenFile();
  } catch (const EFOpenError&) {
    EndExclusive();
    return;
  }
  ReadHeader();
}

void TPagedFile::EndExclusive() {
  if (FTempMode == pfNone) return;
  CloseFile();
  FMode = FTempMode;
  FTempMode = pfNone;
  OpenFile();
  ReadHeader();
}

void TPagedFile::CheckExclusiveAccess() const {
  if (FNeedLocks) throw EDbfError("Exclusive access is required for this operation.");
}

}  // namespace quillbox::dbf
