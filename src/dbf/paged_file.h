#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillbox::dbf {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int Get() const noexcept { return fd_; }
  void Reset(int fd = -1) noexcept;

 private:
  int fd_;
};

enum TPagedFileMode {
  pfNone,
  pfMemoryCreate,
  pfMemoryOpen,
  pfExclusiveCreate,
  pfExclusiveOpen,
  pfReadWriteCreate,
  pfReadWriteOpen,
  pfReadOnly
};

// A file of fixed-size pages behind a header area: the base of the table file and of
// the index file.
//
// Shared modes (pfReadWriteCreate, pfReadWriteOpen, pfReadOnly) take advisory
// byte-range locks, write the header through at once and re-read the file size, so
// that several processes and several objects of one process can use one file. The
// locks are open-file-description locks: they separate two TPagedFile objects even in
// one process, and closing one object never drops the locks of another.
//
// Not thread-safe: one object is used by one thread at a time.
class TPagedFile {
 public:
  TPagedFile();
  virtual ~TPagedFile();
  TPagedFile(const TPagedFile&) = delete;
  TPagedFile& operator=(const TPagedFile&) = delete;

  void SetFileName(const std::string& name) { FFileName = name; }
  const std::string& FileName() const { return FFileName; }
  void SetMode(TPagedFileMode mode) { FMode = mode; }
  TPagedFileMode Mode() const { return FMode; }
  void SetAutoCreate(bool on) { FAutoCreate = on; }
  bool Active() const { return FActive; }
  bool NeedLocks() const { return FNeedLocks; }
  bool IsSharedAccess() const { return FNeedLocks; }

  // Opens the stream as the mode says; throws EFOpenError when the file is missing
  // (and not to be created) or cannot be opened. Does nothing when already active.
  void OpenFile();
  // Writes a modified header, then releases the stream. Never throws.
  virtual void CloseFile();

  virtual void SetHeaderOffset(uint32_t offset) { FHeaderOffset = offset; }
  virtual void SetRecordSize(uint32_t size);
  virtual void SetHeaderSize(uint32_t size);
  virtual void SetPageOffsetByHeader(bool on) { FPageOffsetByHeader = on; }
  void SetPageSize(uint32_t size) { FPageSize = size; }
  uint32_t HeaderSize() const { return FHeaderSize; }
  uint32_t RecordSize() const { return FRecordSize; }
  uint32_t PageSize() const { return FPageSize; }

  uint64_t CalcPageOffset(uint32_t page) const;
  // Reads one page into buffer; returns the bytes read (less at the end of the file).
  size_t ReadRecord(uint32_t page, uint8_t* buffer);
  // Writes one page; a failed write sets the write-error flag.
  void WriteRecord(uint32_t page, const uint8_t* buffer);

  uint8_t* Header() { return FHeader.data(); }
  const uint8_t* Header() const { return FHeader.data(); }
  // Writes a pending modified header, then re-reads the header area. Bytes past the end
  // of a short file read as zero.
  void ReadHeader();
  // Marks the header modified; in shared use writes it at once.
  virtual void WriteHeader();
  void FlushHeader();
  void SetHeaderModified() { FHeaderModified = true; }
  bool HeaderModified() const { return FHeaderModified; }

  uint32_t GetRecordCount();
  bool IsRecordPresent(uint32_t page);
  uint64_t FileSize();

  size_t ReadBlock(void* buffer, size_t length, uint64_t position);
  // Returns false (and sets the write-error flag) when the bytes were not all stored.
  bool WriteBlock(const void* buffer, size_t length, uint64_t position);

  // Byte-range locks; only taken in shared use (otherwise they succeed at once).
  // wait retries every 10 ms until the lock is free. Returns false when refused.
  bool LockSection(uint64_t offset, uint64_t length, bool wait);
  void UnlockSection(uint64_t offset, uint64_t length);
  // Page n is locked at 0x7FFFFFFF - n (virtual locks), or over its own bytes.
  virtual bool LockPage(uint32_t page, bool wait);
  virtual void UnlockPage(uint32_t page);
  bool LockAllPages(bool wait);
  void UnlockAllPages();

  // Temporarily reopen in exclusive use; EndExclusive returns to the shared mode.
  virtual void TryExclusive();
  virtual void EndExclusive();
  // Throws "Exclusive access is required for this operation." in shared use.
  void CheckExclusiveAccess() const;

  // True when the last OpenFile made the file (it did not exist before).
  bool FileCreated() const { return FCreated; }

  bool WriteError() const { return FWriteError; }
  void ResetError() { FWriteError = false; }

  // Test seam: when set, every write for which the hook returns true stores nothing,
  // as on a full disk. Not thread-safe; set it only while no table is in use.
  using WriteFaultHook = std::function<bool(const std::string& file, uint64_t position)>;
  static void SetWriteFaultHook(WriteFaultHook hook);

 protected:
  void SetVirtualLocks(bool on) { FVirtualLocks = on; }
  int Fd() const { return FStream.Get(); }

  UniqueFd FStream;
  uint32_t FHeaderOffset = 0;
  uint32_t FHeaderSize = 0;
  uint32_t FRecordSize = 0;
  uint32_t FPageSize = 0;
  uint32_t FRecordCount = 0;
  uint64_t FCachedSize = 0;
  uint32_t FCachedRecordCount = 0;
  std::vector<uint8_t> FHeader;
  bool FActive = false;
  bool FHeaderModified = false;
  bool FPageOffsetByHeader = true;
  TPagedFileMode FMode = pfNone;
  TPagedFileMode FTempMode = pfNone;
  TPagedFileMode FUserMode = pfNone;
  bool FAutoCreate = false;
  bool FNeedLocks = false;
  bool FVirtualLocks = true;
  bool FFileLocked = false;
  std::string FFileName;
  bool FWriteError = false;
  bool FCreated = false;
};

}  // namespace quillbox::dbf
