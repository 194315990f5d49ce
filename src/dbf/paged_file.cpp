/*
 * Keeps one open descriptor and an in-memory header for a file of equal pages, and does its reads,
 * writes and locks. OpenFile turns the mode into open flags, a lock on the whole file and
 * need_locks_; that flag then decides whether byte ranges are locked, whether a changed header is
 * written at once and whether the record count asks the file for its size. Page calls go through
 * CalcPageOffset to ReadBlock and WriteBlock, which name their position, so no shared file offset
 * is involved. Header and page sizes must be set before pages are addressed.
 */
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

#include "base/retry.h"
#include "dbf/dbf_error.h"

namespace quillbox::dbf {
namespace {

// Virtual locks count down from here. A lock may lie past the end of the file, so a page that is
// not written yet can be locked too.
constexpr uint64_t kVirtualLockTop = 0x7FFFFFFF;
// Files made here (the index files) are for their owner alone: beside a table of
// password hashes, they list its user names.
constexpr mode_t kNewFileMode = 0600;
// The pause between tries for the whole-file lock and for byte ranges. A shared open gives up
// after 200 pauses, about two seconds; LockSection with wait set has no limit.
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// How long a shared open waits while another process holds the file exclusively
// (it is creating an index, which takes milliseconds).
constexpr int kShareWaitTries = 200;
// A read refused with EACCES (a mandatory lock elsewhere) is retried this often.
constexpr int kReadRetries = 1000;

// One hook for the whole process, made on first use. An empty one tests false in WriteBlock.
PagedFile::WriteFaultHook& FaultHook() {
  static PagedFile::WriteFaultHook hook;
  return hook;
}

bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// PagedFileMode::None is not among them: such a file takes neither the whole-file lock nor
// byte-range locks.
bool IsSharedMode(PagedFileMode mode) {
  return mode == PagedFileMode::ReadWriteCreate || mode == PagedFileMode::ReadWriteOpen ||
         mode == PagedFileMode::ReadOnly;
}

bool IsCreateMode(PagedFileMode mode) {
  return mode == PagedFileMode::ExclusiveCreate || mode == PagedFileMode::ReadWriteCreate;
}

// Open-file-description locks: conflict between descriptors, even in one process.
int SetLock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl;
  // Also zeroes l_pid, which open-file-description locks require; fcntl refuses them with EINVAL
  // otherwise.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return RetryOnInterrupt([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); });
}

}  // namespace

PagedFile::PagedFile() = default;

// The qualified call runs this class's close only; an override in a derived class has to be run by
// that class's own destructor.
PagedFile::~PagedFile() { PagedFile::CloseFile(); }

void PagedFile::SetWriteFaultHook(WriteFaultHook hook) { FaultHook() = std::move(hook); }

void PagedFile::OpenFile() {
  if (active_) return;
  // Automatic creation may change mode_ below. CloseFile puts the requested mode back, or the next
  // open would still be in a create mode and truncate the file just made.
  user_mode_ = mode_;
  if (mode_ == PagedFileMode::MemoryCreate || mode_ == PagedFileMode::MemoryOpen) {
    // Memory files go through the same read and write calls as real ones. MemoryOpen starts empty
    // as well, since each open makes a new stream.
    const int fd = ::memfd_create("dbf", MFD_CLOEXEC);
    if (fd < 0)
      throw FileOpenError(Format("Open: cannot create memory stream: %s.", std::strerror(errno)));
    stream_.Reset(fd);
    need_locks_ = false;
  } else {
    const bool exists = FileExists(file_name_);
    if (!exists && auto_create_) {
      if (mode_ == PagedFileMode::ExclusiveOpen) mode_ = PagedFileMode::ExclusiveCreate;
      // Even a read-only open becomes read-write here, because a new file has to be filled.
      if (mode_ == PagedFileMode::ReadWriteOpen || mode_ == PagedFileMode::ReadOnly)
        mode_ = PagedFileMode::ReadWriteCreate;
    }
    if (!exists && !IsCreateMode(mode_)) {
      throw FileOpenError(Format("Open: file not found: \"%s\".", file_name_.c_str()));
    }
    int flags = O_CLOEXEC;
    flags |= (mode_ == PagedFileMode::None || mode_ == PagedFileMode::ReadOnly) ? O_RDONLY : O_RDWR;
    // A file made here is made with O_EXCL, so that two processes creating the same
    // index at once never truncate each other's work: the loser opens the winner's file.
    bool truncate = IsCreateMode(mode_) && exists;
    created_ = false;
    const int create_flags = IsCreateMode(mode_) && !exists ? O_CREAT | O_EXCL : 0;
    int fd = RetryOnInterrupt(
        [&] { return ::open(file_name_.c_str(), flags | create_flags, kNewFileMode); });
    if (fd >= 0 && IsCreateMode(mode_) && !exists) created_ = true;
    // Another process made the file after the existence check. It is opened as it stands, and
    // created_ stays false.
    if (fd < 0 && errno == EEXIST) {
      truncate = false;
      fd = RetryOnInterrupt([&] { return ::open(file_name_.c_str(), flags); });
    }
    if (fd < 0) {
      throw FileOpenError(
          Format("Open: cannot open file \"%s\": %s.", file_name_.c_str(), std::strerror(errno)));
    }
    // Holds the descriptor until locking and truncation have succeeded; a throw before that leaves
    // stream_ as it was.
    UniqueFd guard(fd);
    // The sharing modes: exclusive use must be alone; shared users only keep it out.
    if (mode_ == PagedFileMode::ExclusiveCreate || mode_ == PagedFileMode::ExclusiveOpen) {
      // The lock belongs to this open of the file, so a second object in the same process is
      // refused as well. Unlike a shared open, this one does not wait.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        throw FileOpenError(Format("Open: file is in use: \"%s\".", file_name_.c_str()));
      }
    } else if (mode_ != PagedFileMode::None) {
      int tries = 0;
      while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (++tries > kShareWaitTries) {
          throw FileOpenError(
              Format("Open: file is in exclusive use: \"%s\".", file_name_.c_str()));
        }
        std::this_thread::sleep_for(kLockRetry);
      }
    }
    // Truncated only once the lock is held; O_TRUNC in the open call would empty the file even
    // when the lock is then refused.
    if (truncate && ::ftruncate(fd, 0) != 0) {
      throw FileOpenError(
          Format("Open: cannot create file \"%s\": %s.", file_name_.c_str(), std::strerror(errno)));
    }
    stream_ = std::move(guard);
    need_locks_ = IsSharedMode(mode_);
  }
  // Must come before FileSize, which answers 0 while the file is inactive.
  active_ = true;
  cached_size_ = FileSize();
  cached_record_count_ = 0;
}

void PagedFile::CloseFile() {
  if (!active_) return;
  // Before the stream is released, since the write goes through it.
  FlushHeaderOnClose();
  stream_.Reset();
  header_.clear();
  mode_ = user_mode_;
  active_ = false;
}

void PagedFile::FlushHeaderOnClose() noexcept {
  try {
    FlushHeader();
  } catch (const DbfWriteError&) {
    // Closing runs from destructors and cannot report; in shared use the header was
    // written, and a failure reported, when it changed.
  }
}

// Sets the bytes moved per record and the distance between pages alike; a different page size has
// to be set after this call.
void PagedFile::SetRecordSize(uint32_t size) {
  record_size_ = size;
  page_size_ = size;
}

void PagedFile::SetHeaderSize(uint32_t size) {
  // The assign below discards the buffer, so a pending change goes out first, still at its old
  // size.
  if (header_modified_) FlushHeader();
  header_size_ = size;
  header_.assign(size, 0);
  if (active_ && size > 0) ReadBlock(header_.data(), size, header_offset_);
}

// With a header, pages count from 1 and page 0 is the start of the file: for a 32-byte header at
// offset 0 and 10-byte pages, page 3 starts at 32 + 2 * 10 = 52. Without it they count from 0. The
// product is taken in 64 bits, so large files do not wrap.
uint64_t PagedFile::CalcPageOffset(uint32_t page) const {
  if (!page_offset_by_header_) return static_cast<uint64_t>(page) * page_size_;
  if (page == 0) return 0;
  return static_cast<uint64_t>(header_offset_) + header_size_ +
         static_cast<uint64_t>(page - 1) * page_size_;
}

size_t PagedFile::ReadRecord(uint32_t page, uint8_t* buffer) {
  return ReadBlock(buffer, record_size_, CalcPageOffset(page));
}

void PagedFile::WriteRecord(uint32_t page, const uint8_t* buffer) {
  const uint64_t offset = CalcPageOffset(page);
  WriteBlock(buffer, record_size_, offset);
  // In exclusive use GetRecordCount relies on the cached size, so a write that extends the file
  // has to raise it here.
  if (offset + record_size_ > cached_size_) {
    cached_size_ = offset + record_size_;
    if (page_size_ > 0 && page > cached_record_count_) cached_record_count_ = page;
  }
}

void PagedFile::ReadHeader() {
  if (header_modified_) FlushHeader();
  header_.assign(header_size_, 0);
  if (header_size_ > 0) ReadBlock(header_.data(), header_size_, header_offset_);
}

// In exclusive use the write is put off until the next flush, header read or close, so many
// changes cost one write.
void PagedFile::WriteHeader() {
  header_modified_ = true;
  if (need_locks_) FlushHeader();
}

void PagedFile::FlushHeader() {
  if (!header_modified_) return;
  // Cleared before the write, so that ReadHeader after a failure reads the file instead of trying
  // the same write again.
  header_modified_ = false;
  if (active_ && !header_.empty()) WriteBlock(header_.data(), header_.size(), header_offset_);
}

uint64_t PagedFile::FileSize() {
  if (!active_) return 0;
  struct stat st;
  if (::fstat(stream_.Get(), &st) != 0) return cached_size_;
  cached_size_ = static_cast<uint64_t>(st.st_size);
  return cached_size_;
}

uint32_t PagedFile::GetRecordCount() {
  if (need_locks_) FileSize();
  if (page_size_ == 0) return 0;
  const uint64_t start = static_cast<uint64_t>(header_offset_) + header_size_;
  if (cached_size_ <= start) {
    record_count_ = 0;
  } else {
    // An incomplete last page is not counted: 75 bytes with a 32-byte header and 10-byte pages
    // give 43 / 10 = 4.
    record_count_ =
        static_cast<uint32_t>(std::min<uint64_t>((cached_size_ - start) / page_size_, 0xFFFFFFFFu));
  }
  cached_record_count_ = record_count_;
  return record_count_;
}

bool PagedFile::IsRecordPresent(uint32_t page) {
  // Saves a system call for pages already known, which relies on the file not shrinking in shared
  // use. Only a page beyond the cached count makes GetRecordCount ask for the size.
  if (need_locks_ && page <= cached_record_count_) return true;
  return page <= GetRecordCount();
}

size_t PagedFile::ReadBlock(void* buffer, size_t length, uint64_t position) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  int access_retries = 0;
  while (done < length) {
    const ssize_t n = RetryOnInterrupt([&] {
      return ::pread(stream_.Get(), out + done, length - done, static_cast<off_t>(position + done));
    });
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EACCES && ++access_retries < kReadRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    break;
  }
  // End of file and a failed read end alike: the rest is zeroed and the count returned tells how
  // much came from the file.
  if (done < length) std::memset(out + done, 0, length - done);
  return done;
}

void PagedFile::WriteBlock(const void* buffer, size_t length, uint64_t position) {
  if (FaultHook() && FaultHook()(file_name_, position)) throw DbfWriteError(kWriteFailed);
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = RetryOnInterrupt([&] {
      return ::pwrite(stream_.Get(), in + done, length - done, static_cast<off_t>(position + done));
    });
    // A short write continues with the remaining bytes; a result of 0 counts as failure, as the
    // loop might otherwise never end.
    if (n <= 0) throw DbfWriteError(kWriteFailed);
    done += static_cast<size_t>(n);
  }
}

bool PagedFile::LockSection(uint64_t offset, uint64_t length, bool wait) {
  if (!need_locks_ || !active_) return true;
  for (;;) {
    if (SetLock(stream_.Get(), F_WRLCK, offset, length) == 0) return true;
    // These two mean that another holder has the range. Other errors would not pass by waiting, so
    // they are thrown even when wait is set.
    if (errno != EAGAIN && errno != EACCES) {
      throw DbfError(
          Format("Lock failed on \"%s\": %s.", file_name_.c_str(), std::strerror(errno)));
    }
    if (!wait) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

void PagedFile::UnlockSection(uint64_t offset, uint64_t length) {
  if (!need_locks_ || !active_) return;
  SetLock(stream_.Get(), F_UNLCK, offset, length);
}

bool PagedFile::LockPage(uint32_t page, bool wait) {
  if (virtual_locks_) return LockSection(kVirtualLockTop - page, 1, wait);
  return LockSection(CalcPageOffset(page), page_size_, wait);
}

void PagedFile::UnlockPage(uint32_t page) {
  if (virtual_locks_) {
    UnlockSection(kVirtualLockTop - page, 1);
  } else {
    UnlockSection(CalcPageOffset(page), page_size_);
  }
}

void PagedFile::TryExclusive() {
  // temp_mode_ is both the mode to return to and the sign that a switch is under way, so a nested
  // call does nothing. A create mode is remembered as ReadWriteOpen, since reopening with it would
  // truncate the file.
  if (temp_mode_ != PagedFileMode::None || !need_locks_) return;
  temp_mode_ =
      (mode_ == PagedFileMode::ReadOnly) ? PagedFileMode::ReadOnly : PagedFileMode::ReadWriteOpen;
  // This object's own shared lock would refuse the exclusive one, so it is given up first.
  CloseFile();
  mode_ = PagedFileMode::ExclusiveOpen;
  try {
    OpenFile();
  } catch (const FileOpenError&) {
    // Others use the file: shared use resumes without an error, and the caller learns of it
    // through NeedLocks or CheckExclusiveAccess.
    EndExclusive();
    return;
  }
  ReadHeader();
}

void PagedFile::EndExclusive() {
  if (temp_mode_ == PagedFileMode::None) return;
  CloseFile();
  // Set after CloseFile, which itself resets mode_. The header is read again below because others
  // may have changed the file while it was closed.
  mode_ = temp_mode_;
  temp_mode_ = PagedFileMode::None;
  OpenFile();
  ReadHeader();
}

void PagedFile::CheckExclusiveAccess() const {
  if (need_locks_) throw DbfError("Exclusive access is required for this operation.");
}

}  // namespace quillbox::dbf
