#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace quillbox::dbf {

enum class PagedFileMode {
  None,
  MemoryCreate,
  MemoryOpen,
  ExclusiveCreate,
  ExclusiveOpen,
  ReadWriteCreate,
  ReadWriteOpen,
  ReadOnly
};

// A file of fixed-size pages behind a header area: the base of the table file and of
// the index file.
//
// Shared modes (PagedFileMode::ReadWriteCreate, PagedFileMode::ReadWriteOpen,
// PagedFileMode::ReadOnly) take advisory byte-range locks, write the header through at once and
// re-read the file size, so that several processes and several objects of one process can use one
// file. The locks are open-file-description locks: they separate two PagedFile objects even in one
// process, and closing one object never drops the locks of another.
//
// Not thread-safe: one object is used by one thread at a time.
class PagedFile {
 public:
  PagedFile();
  virtual ~PagedFile();
  PagedFile(const PagedFile&) = delete;
  PagedFile& operator=(const PagedFile&) = delete;

  void SetFileName(const std::string& name) { file_name_ = name; }
  const std::string& FileName() const { return file_name_; }
  void SetMode(PagedFileMode mode) { mode_ = mode; }
  PagedFileMode Mode() const { return mode_; }
  void SetAutoCreate(bool on) { auto_create_ = on; }
  bool Active() const { return active_; }
  bool NeedLocks() const { return need_locks_; }

  // Opens the stream as the mode says; throws FileOpenError when the file is missing
  // (and not to be created) or cannot be opened. Does nothing when already active.
  void OpenFile();
  // Writes a modified header, then releases the stream. Never throws.
  virtual void CloseFile();

  virtual void SetHeaderOffset(uint32_t offset) { header_offset_ = offset; }
  virtual void SetRecordSize(uint32_t size);
  virtual void SetHeaderSize(uint32_t size);
  virtual void SetPageOffsetByHeader(bool on) { page_offset_by_header_ = on; }
  void SetPageSize(uint32_t size) { page_size_ = size; }

  uint64_t CalcPageOffset(uint32_t page) const;
  // Reads one page into buffer; returns the bytes read (less at the end of the file).
  size_t ReadRecord(uint32_t page, uint8_t* buffer);
  // Writes one page; throws DbfWriteError when it is not all stored.
  void WriteRecord(uint32_t page, const uint8_t* buffer);

  std::span<uint8_t> Header() { return header_; }
  std::span<const uint8_t> Header() const { return header_; }
  // Writes a pending modified header, then re-reads the header area. Bytes past the end
  // of a short file read as zero.
  void ReadHeader();
  // Marks the header modified; in shared use writes it at once.
  virtual void WriteHeader();
  // Writes a modified header. The header counts as written even when the write fails
  // (DbfWriteError): the operation that failed rolls back and re-reads it.
  void FlushHeader();

  uint32_t GetRecordCount();
  bool IsRecordPresent(uint32_t page);
  uint64_t FileSize();

  size_t ReadBlock(void* buffer, size_t length, uint64_t position);
  // Throws DbfWriteError ("Error while writing occurred. (Disk full?)") when the bytes
  // were not all stored; the operation that was writing rolls its change back.
  void WriteBlock(const void* buffer, size_t length, uint64_t position);

  // Byte-range locks; only taken in shared use (otherwise they succeed at once).
  // wait retries every 10 ms until the lock is free. Returns false when refused.
  bool LockSection(uint64_t offset, uint64_t length, bool wait);
  void UnlockSection(uint64_t offset, uint64_t length);
  // Page n is locked at 0x7FFFFFFF - n (virtual locks), or over its own bytes.
  virtual bool LockPage(uint32_t page, bool wait);
  virtual void UnlockPage(uint32_t page);

  // Temporarily reopen in exclusive use; EndExclusive returns to the shared mode.
  virtual void TryExclusive();
  virtual void EndExclusive();
  // Throws "Exclusive access is required for this operation." in shared use.
  void CheckExclusiveAccess() const;

  // True when the last OpenFile made the file (it did not exist before).
  bool FileCreated() const { return created_; }

  // Test seam: when set, every write for which the hook returns true stores nothing,
  // as on a full disk. Not thread-safe; set it only while no table is in use.
  using WriteFaultHook = std::function<bool(const std::string& file, uint64_t position)>;
  static void SetWriteFaultHook(WriteFaultHook hook);

 protected:
  void SetVirtualLocks(bool on) { virtual_locks_ = on; }
  // FlushHeader for the way out of a close, which may run from a destructor.
  void FlushHeaderOnClose() noexcept;
  int Fd() const { return stream_.Get(); }

  UniqueFd stream_;
  uint32_t header_offset_ = 0;
  uint32_t header_size_ = 0;
  uint32_t record_size_ = 0;
  uint32_t page_size_ = 0;
  uint32_t record_count_ = 0;
  uint64_t cached_size_ = 0;
  uint32_t cached_record_count_ = 0;
  std::vector<uint8_t> header_;
  bool active_ = false;
  bool header_modified_ = false;
  bool page_offset_by_header_ = true;
  PagedFileMode mode_ = PagedFileMode::None;
  PagedFileMode temp_mode_ = PagedFileMode::None;
  PagedFileMode user_mode_ = PagedFileMode::None;
  bool auto_create_ = false;
  bool need_locks_ = false;
  bool virtual_locks_ = true;
  std::string file_name_;
  bool created_ = false;
};

}  // namespace quillbox::dbf
