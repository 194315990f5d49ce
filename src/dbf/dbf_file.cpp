#include "dbf/dbf_file.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "dbf/dbf_error.h"
#include "dbf/index_file.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

constexpr int kMaxFields = 4095;
constexpr uint8_t kTerminator = 0x0D;
constexpr uint8_t kEndOfFile = 0x1A;

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TXBaseVersion RecogniseVersion(uint8_t version, uint8_t language_driver) {
  if (version == 0x30 || version == 0x31 || version == 0x32) return xVisualFoxPro;
  if (version == 0xF5 || version == 0xFB) return xFoxPro;
  switch (version & 0x07) {
    case 2:
      return xFoxPro;
    case 3:
      return language_driver != 0 ? xBaseIV : xBaseIII;
    case 4:
      return xBaseVII;
    case 5:
      return xFoxPro;
    default:
      return xUnknown;
  }
}

bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Releases a record lock on every path out of a scope unless told to keep it.
class RecordLockGuard {
 public:
  RecordLockGuard(TDbfFile* file, uint32_t n) : file_(file), n_(n) {}
  ~RecordLockGuard() {
    if (file_) file_->UnlockPage(n_);
  }
  void Release() {
    if (file_) file_->UnlockPage(n_);
    file_ = nullptr;
  }
  void Dismiss() { file_ = nullptr; }

 private:
  TDbfFile* file_;
  uint32_t n_;
};

}  // namespace

TDbfFile::TDbfFile() = default;

TDbfFile::~TDbfFile() { Close(); }

int TDbfFile::TableLevel() const {
  switch (FDbfVersion) {
    case xBaseIII:
      return 3;
    case xBaseIV:
      return 4;
    case xBaseV:
      return 5;
    case xBaseVII:
      return 7;
    case xFoxPro:
      return 25;
    case xVisualFoxPro:
      return 30;
    default:
      return 0;
  }
}

void TDbfFile::Open() {
  OpenFile();
  FForceClose = false;
  FFieldDefs.clear();
  FLockField = nullptr;

  SetHeaderSize(32);
  FFileLangId = Header()[29];
  FDbfVersion = RecogniseVersion(Header()[0], FFileLangId);
  if (FDbfVersion == xUnknown) throw EDbfError("Invalid DBF file.");
  if (FDbfVersion != xBaseIII && FDbfVersion != xBaseIV) {
    throw EDbfError(Format("Unsupported DBF file variant (version byte 0x%02X).", Header()[0]));
  }

  const uint32_t record_length = Get16(Header() + 10);
  const uint32_t header_length = Get16(Header() + 8);
  SetRecordSize(record_length);
  SetHeaderSize(header_length);
  if (header_length == 0 || record_length == 0) {
    FHeaderSize = 0;
    FRecordSize = 0;
    FPageSize = 0;
    FRecordCount = 0;
    FHeader.clear();
    FHeaderModified = false;
    FForceClose = true;
    return;
  }

  const uint32_t count = GetRecordCount();
  if (count != Get32(Header() + 4)) {
    Put32(Header() + 4, count);
    FHeaderModified = true;
  }

  FFileCodePage = LanguageDriverToCodePage(FFileLangId);
  FUseCodePage = FFileCodePage != 0 ? FFileCodePage : kDefaultOpenCodePage;

  ReadFieldDefs();

  const bool has_blob = std::any_of(FFieldDefs.begin(), FFieldDefs.end(),
                                    [](const TDbfFieldDef& f) { return f.IsBlob(); });
  Header()[0] = has_blob ? (Header()[0] | 0x80) : (Header()[0] & 0x7F);
  FHeaderModified = true;

  if (Header()[28] != 0) {
    const std::string mdx = ProductionIndexName();
    if (FileExists(mdx)) {
      auto index = std::make_unique<TIndexFile>(this);
      index->SetFileName(mdx);
      index->SetMode(FMode);
      index->Open();
      if (!index->ForceClose()) {
        FMdxFile = index.get();
        for (const std::string& tag : index->GetIndexNames())
          FIndexNames.push_back({tag, FMdxFile});
        FIndexFiles.push_back(std::move(index));
      }
    } else {
      Header()[28] = 0;
      FHeaderModified = true;
    }
  }
  if (FHeaderModified) WriteHeader();
}

void TDbfFile::ReadFieldDefs() {
  const uint32_t header_length = FHeaderSize;
  const uint32_t slots = header_length >= 32 ? (header_length - 32) / 32 : 0;
  int offset = 1;
  uint8_t descriptor[32];
  for (uint32_t i = 1;; ++i) {
    ReadBlock(descriptor, sizeof descriptor, 32ull * i);
    const char* raw_name = reinterpret_cast<const char*>(descriptor);
    TDbfFieldDef field;
    field.FieldName = Upper(std::string(raw_name, strnlen(raw_name, 11)));
    field.Size = descriptor[16];
    field.Precision = descriptor[17];
    field.Offset = offset;
    field.SetNativeFieldType(static_cast<char>(descriptor[11]), TableLevel());
    if (field.FieldName.empty() || field.FieldType == ftUnknown) {
      throw EDbfError("Invalid DBF file. Invalid field definition.");
    }
    FFieldDefs.push_back(field);
    if (FFieldDefs.size() > static_cast<size_t>(kMaxFields)) break;
    offset += field.Size;
    uint8_t next = 0;
    ReadBlock(&next, 1, 32ull * i + 32);
    if (i >= slots || next == kTerminator) break;
  }
  if (FFieldDefs.size() > static_cast<size_t>(kMaxFields)) {
    throw EDbfError(Format("Invalid field count: %d (must be between 1 and 4095).",
                           static_cast<int>(FFieldDefs.size())));
  }
  for (TDbfFieldDef& field : FFieldDefs) {
    if (field.FieldName == "_DBASELOCK") {
      field.IsLockField = true;
      FLockField = &field;
      FLockUserLen = std::min(std::max(field.Size - 8, 0), static_cast<int>(HostName().size()));
    }
  }
  // Fields are never checked against the record length; a buffer large enough for
  // both keeps a field that reaches past the record inside memory that exists.
  FRecordBufferSize = std::max<size_t>(FRecordSize, static_cast<size_t>(offset));
  FPrevBuffer.assign(FRecordBufferSize, 0);
}

std::string TDbfFile::ProductionIndexName() const {
  std::string name = FileName();
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  // The extension follows the case of the table's file name (not of its directory),
  // and an index written by a program that chose the other case is still found.
  const std::string table_name = FileName().substr(slash == std::string::npos ? 0 : slash + 1);
  const bool upper = Upper(table_name) == table_name &&
                     std::any_of(table_name.begin(), table_name.end(), [](char c) {
                       return std::isalpha(static_cast<unsigned char>(c));
                     });
  const std::string preferred = name + (upper ? ".MDX" : ".mdx");
  const std::string other = name + (upper ? ".mdx" : ".MDX");
  return !FileExists(preferred) && FileExists(other) ? other : preferred;
}

void TDbfFile::Close() {
  for (auto& index : FIndexFiles) index->Close();
  if (Active() && FHeaderModified && !ReadOnlyStream()) FlushHeader();
  FHeaderModified = false;
  CloseFile();
  FIndexFiles.clear();
  FIndexNames.clear();
  FMdxFile = nullptr;
  FPrevBuffer.clear();
  FFileLangId = 0;
}

void TDbfFile::WriteHeader() {
  if (FHeaderSize == 0 || ReadOnlyStream()) {
    FHeaderModified = false;
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  Header()[1] = static_cast<uint8_t>(tm.tm_year);
  Header()[2] = static_cast<uint8_t>(tm.tm_mon + 1);
  Header()[3] = static_cast<uint8_t>(tm.tm_mday);
  TPagedFile::WriteHeader();
  const uint8_t eof = kEndOfFile;
  WriteBlock(&eof, 1, CalcPageOffset(Get32(Header() + 4) + 1));
}

const TDbfFieldDef* TDbfFile::GetFieldInfo(const std::string& name) const {
  const std::string wanted = Upper(name);
  for (const TDbfFieldDef& field : FFieldDefs) {
    if (field.FieldName == wanted) return &field;
  }
  return nullptr;
}

void TDbfFile::InitRecord(uint8_t* buffer) const {
  dbf::InitRecord(FFieldDefs, buffer, FRecordBufferSize);
}

bool TDbfFile::ReadRecordAt(uint32_t n, uint8_t* buffer) {
  if (n == 0 || FRecordSize == 0 || !IsRecordPresent(n)) return false;
  std::memset(buffer, 0, FRecordBufferSize);
  return ReadRecord(n, buffer) == FRecordSize;
}

void TDbfFile::ChangeRecordCount(int delta) {
  LockPage(0, true);
  RecordLockGuard header_lock(this, 0);
  FHeaderModified = false;
  ReadHeader();
  Put32(Header() + 4, static_cast<uint32_t>(static_cast<int64_t>(Get32(Header() + 4)) + delta));
  WriteHeader();
}

void TDbfFile::RemoveKeys(uint32_t n, const uint8_t* buffer, size_t index_count) {
  for (size_t i = 0; i < index_count && i < FIndexFiles.size(); ++i) {
    try {
      FIndexFiles[i]->Delete(n, buffer);
    } catch (const EDbfError&) {
      // The roll-back is best effort: the error being reported says more.
    }
    FIndexFiles[i]->ResetError();
  }
}

uint32_t TDbfFile::Insert(uint8_t* buffer) {
  if (FRecordSize == 0) throw EDbfError("Table has no record layout.");
  const uint64_t size_before = FileSize();
  // Another process may finish an append between our count and our lock, and then
  // its slot is free to lock again: a slot is ours only while it is past the records.
  uint32_t n = GetRecordCount() + 1;
  for (;;) {
    while (!LockPage(n, false)) ++n;
    const uint32_t count = GetRecordCount();
    if (n > count) break;
    UnlockPage(n);
    n = count + 1;
  }
  RecordLockGuard record_lock(this, n);

  for (size_t i = 0; i < FIndexFiles.size(); ++i) {
    TIndexFile& index = *FIndexFiles[i];
    bool inserted = false;
    try {
      inserted = index.Insert(n, buffer);
    } catch (const EDbfError&) {
      record_lock.Release();
      RemoveKeys(n, buffer, i + 1);
      ResetError();
      throw;
    }
    if (!inserted || index.WriteError()) {
      record_lock.Release();
      RemoveKeys(n, buffer, inserted ? i + 1 : i);
      ResetError();
      if (!inserted) index.InsertError();
      throw EDbfWriteError(
          "Error while writing occurred; indexes probably corrupted. (Disk full?)");
    }
  }

  ChangeRecordCount(+1);
  if (WriteError()) {
    record_lock.Release();
    RemoveKeys(n, buffer, FIndexFiles.size());
    ResetError();
    FHeaderModified = false;
    ReadHeader();
    CutBack(n, size_before);
    throw EDbfWriteError("Error while writing occurred. (Disk full?)");
  }

  if (FLockField) WriteLockInfo(buffer);
  WriteRecord(n, buffer);
  record_lock.Release();
  if (WriteError()) {
    ResetError();
    ChangeRecordCount(-1);
    ResetError();
    CutBack(n, size_before);
    RemoveKeys(n, buffer, FIndexFiles.size());
    ResetError();
    throw EDbfWriteError("Error while writing occurred. (Disk full?)");
  }
  return n;
}

// After a failed append the header write may have moved the end-of-file byte past the
// slot, which would make the empty slot read as a record. When no one has appended
// beyond our slot meanwhile, the file goes back to its size before the append.
void TDbfFile::CutBack(uint32_t n, uint64_t size_before) {
  if (size_before >= CalcPageOffset(n + 1) || FileSize() > CalcPageOffset(n + 1) + 1) return;
  // Cutting restores the old bytes exactly, the old end-of-file byte included.
  if (::ftruncate(Fd(), static_cast<off_t>(size_before)) != 0) return;
  FileSize();
}

void TDbfFile::LockRecord(uint32_t n, uint8_t* buffer) {
  if (!LockPage(n, false)) throw EDbfError("Record locked.");
  RecordLockGuard lock(this, n);
  if (!ReadRecordAt(n, buffer)) throw EDbfError(Format("Record %u is not in the table.", n));
  std::memcpy(FPrevBuffer.data(), buffer, FRecordBufferSize);
  if (FLockField) {
    WriteLockInfo(buffer);
    WriteRecord(n, buffer);
  }
  lock.Dismiss();
}

void TDbfFile::UnlockRecord(uint32_t n, const uint8_t* buffer) {
  for (size_t i = 0; i < FIndexFiles.size(); ++i) {
    TIndexFile& index = *FIndexFiles[i];
    bool updated = false;
    bool failed = false;
    try {
      updated = index.Update(n, FPrevBuffer.data(), buffer);
    } catch (const EDbfError&) {
      failed = true;
    }
    if (failed || !updated || index.WriteError()) {
      const size_t undo = (updated || failed) ? i + 1 : i;
      for (size_t j = 0; j < undo; ++j) {
        try {
          FIndexFiles[j]->Update(n, buffer, FPrevBuffer.data());
        } catch (const EDbfError&) {
        }
        FIndexFiles[j]->ResetError();
      }
      if (!updated && !failed) index.InsertError();
      throw EDbfWriteError(
          "Error while writing occurred; indexes probably corrupted. (Disk full?)");
    }
  }
  WriteRecord(n, buffer);
  if (WriteError()) {
    // Leave the record locked and the indexes as they were, as for a refused key.
    ResetError();
    for (auto& index : FIndexFiles) {
      try {
        index->Update(n, buffer, FPrevBuffer.data());
      } catch (const EDbfError&) {
      }
      index->ResetError();
    }
    throw EDbfWriteError("Error while writing occurred. (Disk full?)");
  }
  UnlockPage(n);
}

void TDbfFile::CancelRecord(uint32_t n) { UnlockPage(n); }

void TDbfFile::RecordDeleted(uint32_t n, const uint8_t* buffer) {
  for (auto& index : FIndexFiles) index->RecordDeleted(n, buffer);
  // The deletion flag is in the previous buffer too, so that the update that follows
  // compares like with like.
}

void TDbfFile::RecordRecalled(uint32_t n, const uint8_t* buffer) {
  for (auto& index : FIndexFiles) {
    if (!index->RecordRecalled(n, buffer)) index->InsertError();
  }
}

void TDbfFile::WriteLockInfo(uint8_t* buffer) {
  const TDbfFieldDef& field = *FLockField;
  uint8_t* p = buffer + field.Offset;
  if (field.Size < 8) return;
  const uint16_t counter = static_cast<uint16_t>(p[0] | p[1] << 8) + 1;
  p[0] = static_cast<uint8_t>(counter);
  p[1] = static_cast<uint8_t>(counter >> 8);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  p[2] = static_cast<uint8_t>(tm.tm_hour);
  p[3] = static_cast<uint8_t>(tm.tm_min);
  p[4] = static_cast<uint8_t>(tm.tm_sec);
  p[5] = static_cast<uint8_t>(tm.tm_year);
  p[6] = static_cast<uint8_t>(tm.tm_mon + 1);
  p[7] = static_cast<uint8_t>(tm.tm_mday);
  std::memset(p + 8, ' ', static_cast<size_t>(field.Size - 8));
  const std::string host = HostName();
  std::memcpy(p + 8, host.data(), std::min(host.size(), static_cast<size_t>(FLockUserLen)));
}

void TDbfFile::OpenIndex(const std::string& name, const std::string& expression, bool create,
                         TIndexOptions options) {
  if (FForceClose) {
    throw EDbfError(Format("Index based on unknown field \"%s\".", Upper(expression).c_str()));
  }
  for (const IndexName& known : FIndexNames) {
    if (Upper(known.name) == Upper(name) && !(create && known.file == FMdxFile)) return;
  }
  bool opened_here = false;
  TIndexFile* index = FMdxFile;
  if (index == nullptr) {
    auto made = std::make_unique<TIndexFile>(this);
    made->SetFileName(ProductionIndexName());
    made->SetMode(FMode == pfReadOnly ? pfReadOnly : FMode);
    made->SetAutoCreate(!expression.empty());
    made->Open();
    if (made->ForceClose()) return;
    index = made.get();
    FIndexFiles.push_back(std::move(made));
    FMdxFile = index;
    opened_here = true;
  }
  const bool create_tag = index->Created() || index->IndexOf(name) < 0;
  if (!create_tag) {
    FIndexNames.push_back({Upper(name), index});
    return;
  }
  const bool was_shared = NeedLocks();
  try {
    if (was_shared) TryExclusive();
    index->CreateIndex(expression, name, options);
    index->PackIndex(name);
    Header()[28] = 1;
    WriteHeader();
    FlushHeader();
    if (was_shared) EndExclusive();
  } catch (const EDbfError&) {
    if (was_shared) {
      try {
        EndExclusive();
      } catch (const EDbfError&) {
      }
    }
    if (opened_here) {
      const std::string file = index->FileName();
      const bool made_file = index->Created();
      index->Close();
      FIndexFiles.pop_back();
      FMdxFile = nullptr;
      if (made_file) ::unlink(file.c_str());
    }
    throw;
  }
  FIndexNames.push_back({Upper(name), index});
}

TIndexFile* TDbfFile::GetIndexByName(const std::string& name) {
  for (const IndexName& known : FIndexNames) {
    if (known.name == Upper(name)) return known.file;
  }
  return nullptr;
}

void TDbfFile::TryExclusive() {
  TPagedFile::TryExclusive();
  if (!NeedLocks()) {
    for (auto& index : FIndexFiles) index->TryExclusive();
  }
}

void TDbfFile::EndExclusive() {
  for (auto& index : FIndexFiles) index->EndExclusive();
  TPagedFile::EndExclusive();
}

}  // namespace quillbox::dbf
