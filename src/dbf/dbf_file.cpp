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
#include "dbf/dbf_header_layout.h"
#include "dbf/index_file.h"
#include "dbf/little_endian.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

constexpr int kMaxFields = 4095;
// The lock field: a use counter (2), the time (3: hour, minute, second), the date (3:
// year - 1900, month, day), then the name of the machine that locked the record.
constexpr size_t kLockCounter = 0;
constexpr size_t kLockTime = 2;
constexpr size_t kLockDate = 5;
constexpr size_t kLockUser = 8;

XBaseVersion RecogniseVersion(uint8_t version, uint8_t language_driver) {
  if (version == 0x30 || version == 0x31 || version == 0x32) return XBaseVersion::VisualFoxPro;
  if (version == 0xF5 || version == 0xFB) return XBaseVersion::FoxPro;
  switch (version & 0x07) {
    case 2:
      return XBaseVersion::FoxPro;
    case 3:
      return language_driver != 0 ? XBaseVersion::DBase4 : XBaseVersion::DBase3;
    case 4:
      return XBaseVersion::DBase7;
    case 5:
      return XBaseVersion::FoxPro;
    default:
      return XBaseVersion::Unknown;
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
  RecordLockGuard(DbfFile* file, uint32_t n) : file_(file), n_(n) {}
  ~RecordLockGuard() {
    if (file_) file_->UnlockPage(n_);
  }
  void Release() {
    if (file_) file_->UnlockPage(n_);
    file_ = nullptr;
  }
  void Dismiss() { file_ = nullptr; }

 private:
  DbfFile* file_;
  uint32_t n_;
};

}  // namespace

DbfFile::DbfFile() = default;

DbfFile::~DbfFile() { Close(); }

int DbfFile::TableLevel() const {
  switch (dbf_version_) {
    case XBaseVersion::DBase3:
      return 3;
    case XBaseVersion::DBase4:
      return 4;
    case XBaseVersion::DBase7:
      return 7;
    case XBaseVersion::FoxPro:
      return 25;
    case XBaseVersion::VisualFoxPro:
      return 30;
    default:
      return 0;
  }
}

void DbfFile::Open() {
  OpenFile();
  force_close_ = false;
  field_defs_.clear();
  lock_field_ = nullptr;

  SetHeaderSize(dbf_header::kSize);
  file_lang_id_ = Header()[dbf_header::kLanguageDriver];
  const uint8_t version = Header()[dbf_header::kVersion];
  dbf_version_ = RecogniseVersion(version, file_lang_id_);
  if (dbf_version_ == XBaseVersion::Unknown) throw DbfError("Invalid DBF file.");
  if (dbf_version_ != XBaseVersion::DBase3 && dbf_version_ != XBaseVersion::DBase4) {
    throw DbfError(Format("Unsupported DBF file variant (version byte 0x%02X).", version));
  }

  const uint32_t record_length = LoadLe16(Header(), dbf_header::kRecordLength);
  const uint32_t header_length = LoadLe16(Header(), dbf_header::kHeaderLength);
  // A header area shorter than the header record cannot hold what is read from it.
  if (header_length > 0 && header_length < dbf_header::kSize) throw DbfError("Invalid DBF file.");
  // The header is rewritten at every open: one that runs past the end of the file would
  // be written over the records with zeros.
  if (const uint64_t size = FileSize(); header_length > size) {
    throw DbfError(
        Format("Invalid DBF file \"%s\": the header (%u bytes) is longer than the file "
               "(%llu bytes).",
               FileName().c_str(), header_length, static_cast<unsigned long long>(size)));
  }
  SetRecordSize(record_length);
  SetHeaderSize(header_length);
  if (header_length == 0 || record_length == 0) {
    header_size_ = 0;
    record_size_ = 0;
    page_size_ = 0;
    record_count_ = 0;
    header_.clear();
    header_modified_ = false;
    force_close_ = true;
    return;
  }

  if (refuse_missing_records_) CheckRecordsPresent();
  if (GetRecordCount() != LoadLe32(Header(), dbf_header::kRecordCount)) header_modified_ = true;

  file_code_page_ = LanguageDriverToCodePage(file_lang_id_);
  use_code_page_ = file_code_page_ != 0 ? file_code_page_ : kDefaultOpenCodePage;

  ReadFieldDefs();

  const bool has_blob = std::any_of(field_defs_.begin(), field_defs_.end(),
                                    [](const FieldDef& f) { return f.IsBlob(); });
  uint8_t& version_byte = Header()[dbf_header::kVersion];
  const uint8_t wanted_version =
      has_blob ? (version_byte | kMemoFlag) : (version_byte & ~kMemoFlag);
  if (wanted_version != version_byte) {
    version_byte = wanted_version;
    header_modified_ = true;
  }

  if (Header()[dbf_header::kProductionIndex] != 0) {
    const std::string mdx = ProductionIndexName();
    if (FileExists(mdx)) {
      auto index = std::make_unique<IndexFile>(this);
      index->SetFileName(mdx);
      index->SetMode(mode_);
      index->Open();
      if (!index->ForceClose()) {
        mdx_file_ = index.get();
        for (const std::string& tag : index->GetIndexNames())
          index_names_.push_back({tag, mdx_file_});
        index_files_.push_back(std::move(index));
      }
    } else {
      Header()[dbf_header::kProductionIndex] = 0;
      header_modified_ = true;
    }
  }
  if (header_modified_) WriteHeaderAtOpen();
}

void DbfFile::CheckLayout() {
  uint64_t widths = 1;
  for (const FieldDef& field : field_defs_) widths += static_cast<uint64_t>(field.size_);
  if (record_size_ != widths) {
    throw DbfError(
        Format("Invalid DBF file \"%s\": the record length %u does not match the "
               "fields (%llu bytes with the deletion flag).",
               FileName().c_str(), record_size_, static_cast<unsigned long long>(widths)));
  }
}

void DbfFile::CheckRecordsPresent() {
  // An append counts its record in the header, then writes the end-of-file byte past
  // the record's slot: one killed in between leaves the count one above the records,
  // and the file ending on a record's boundary (with or without the end-of-file
  // byte). Anything short of that is a file cut off, whose lost records the count
  // correction below would drop for good without a word.
  const uint64_t size = FileSize();
  const uint64_t area = size > header_size_ ? size - header_size_ : 0;
  const uint64_t whole = area / record_size_;
  const uint64_t tail = area % record_size_;
  const uint64_t counted = LoadLe32(Header(), dbf_header::kRecordCount);
  if (counted > whole + 1 || (counted > whole && tail > 1)) {
    throw DbfError(
        Format("Invalid DBF file \"%s\": the header counts %llu records but the file "
               "holds %llu: records are missing (the file was cut short).",
               FileName().c_str(), static_cast<unsigned long long>(counted),
               static_cast<unsigned long long>(whole)));
  }
}

uint32_t DbfFile::CorrectedRecordCount(uint32_t header_count) {
  const uint32_t in_file = GetRecordCount();
  // A count above the records in the file is what an append cut short leaves.
  if (header_count >= in_file) return in_file;
  // A count below them is normal while another process appends (a later slot may be
  // written before an earlier one is counted); only when no slot past the count is
  // locked by an append does the count catch up with the file.
  if (NeedLocks()) {
    for (uint32_t n = header_count + 1; n <= in_file; ++n) {
      if (!LockPage(n, false)) return header_count;
      UnlockPage(n);
    }
  }
  return in_file;
}

// Writes what opening changed (record count, memo flag, production-index flag) over the
// header as it is on disk now, under the header lock, so that an append another process
// counted meanwhile is not undone.
void DbfFile::WriteHeaderAtOpen() {
  if (ReadOnlyStream()) {
    header_modified_ = false;
    return;
  }
  LockPage(0, true);
  RecordLockGuard header_lock(this, 0);
  const uint8_t version = Header()[dbf_header::kVersion];
  const uint8_t production_index = Header()[dbf_header::kProductionIndex];
  header_modified_ = false;
  ReadHeader();
  Header()[dbf_header::kVersion] = version;
  Header()[dbf_header::kProductionIndex] = production_index;
  StoreLe32(Header(), dbf_header::kRecordCount,
            CorrectedRecordCount(LoadLe32(Header(), dbf_header::kRecordCount)));
  WriteHeader();
}

void DbfFile::ReadFieldDefs() {
  const uint32_t header_length = header_size_;
  constexpr uint32_t kSlot = field_descriptor::kSize;
  const uint32_t slots =
      header_length >= dbf_header::kSize ? (header_length - dbf_header::kSize) / kSlot : 0;
  int offset = 1;
  uint8_t descriptor[field_descriptor::kSize];
  for (uint32_t i = 1;; ++i) {
    // Descriptor i sits where page i would if the header record were a page.
    ReadBlock(descriptor, sizeof descriptor, uint64_t{kSlot} * i);
    const char* raw_name = reinterpret_cast<const char*>(descriptor + field_descriptor::kName);
    FieldDef field;
    field.field_name_ =
        Upper(std::string(raw_name, strnlen(raw_name, field_descriptor::kNameSize)));
    field.size_ = descriptor[field_descriptor::kWidth];
    field.precision_ = descriptor[field_descriptor::kDecimals];
    field.offset_ = offset;
    field.SetNativeFieldType(static_cast<char>(descriptor[field_descriptor::kType]), TableLevel());
    if (field.field_name_.empty() || field.field_type_ == FieldType::Unknown) {
      throw DbfError("Invalid DBF file. Invalid field definition.");
    }
    field_defs_.push_back(field);
    if (field_defs_.size() > static_cast<size_t>(kMaxFields)) break;
    offset += field.size_;
    uint8_t next = 0;
    ReadBlock(&next, 1, uint64_t{kSlot} * (i + 1));
    if (i >= slots || next == kHeaderTerminator) break;
  }
  if (field_defs_.size() > static_cast<size_t>(kMaxFields)) {
    throw DbfError(Format("Invalid field count: %d (must be between 1 and 4095).",
                          static_cast<int>(field_defs_.size())));
  }
  for (FieldDef& field : field_defs_) {
    if (field.field_name_ == "_DBASELOCK") {
      field.is_lock_field_ = true;
      lock_field_ = &field;
      lock_user_len_ = std::min(std::max(field.size_ - static_cast<int>(kLockUser), 0),
                                static_cast<int>(HostName().size()));
    }
  }
  // Fields are never checked against the record length; a buffer large enough for
  // both keeps a field that reaches past the record inside memory that exists.
  record_buffer_size_ = std::max<size_t>(record_size_, static_cast<size_t>(offset));
  prev_buffer_.assign(record_buffer_size_, 0);
}

std::string DbfFile::ProductionIndexName() const {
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

void DbfFile::Close() {
  for (auto& index : index_files_) index->Close();
  if (Active() && header_modified_ && !ReadOnlyStream()) FlushHeaderOnClose();
  header_modified_ = false;
  CloseFile();
  index_files_.clear();
  index_names_.clear();
  mdx_file_ = nullptr;
  prev_buffer_.clear();
  file_lang_id_ = 0;
}

void DbfFile::WriteHeader() {
  if (header_size_ == 0 || ReadOnlyStream()) {
    header_modified_ = false;
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  Header()[dbf_header::kUpdateDate] = static_cast<uint8_t>(tm.tm_year);
  Header()[dbf_header::kUpdateDate + 1] = static_cast<uint8_t>(tm.tm_mon + 1);
  Header()[dbf_header::kUpdateDate + 2] = static_cast<uint8_t>(tm.tm_mday);
  PagedFile::WriteHeader();
  // The end-of-file byte goes after the last record in the file, never into one: in
  // shared use the count may lag behind a record another process has just written.
  const uint32_t last = std::max(LoadLe32(Header(), dbf_header::kRecordCount), GetRecordCount());
  const uint8_t eof = kEndOfFile;
  WriteBlock(&eof, 1, CalcPageOffset(last + 1));
}

const FieldDef* DbfFile::GetFieldInfo(const std::string& name) const {
  const std::string wanted = Upper(name);
  for (const FieldDef& field : field_defs_) {
    if (field.field_name_ == wanted) return &field;
  }
  return nullptr;
}

void DbfFile::InitRecord(uint8_t* buffer) const {
  dbf::InitRecord(field_defs_, buffer, record_buffer_size_);
}

bool DbfFile::ReadRecordAt(uint32_t n, uint8_t* buffer) {
  if (n == 0 || record_size_ == 0 || !IsRecordPresent(n)) return false;
  std::memset(buffer, 0, record_buffer_size_);
  return ReadRecord(n, buffer) == record_size_;
}

void DbfFile::IncrementRecordCount() {
  LockPage(0, true);
  RecordLockGuard header_lock(this, 0);
  header_modified_ = false;
  ReadHeader();
  const uint32_t count = LoadLe32(Header(), dbf_header::kRecordCount);
  StoreLe32(Header(), dbf_header::kRecordCount, count + 1);
  WriteHeader();
}

void DbfFile::RemoveKeys(uint32_t n, const uint8_t* buffer, size_t index_count) {
  for (size_t i = 0; i < index_count && i < index_files_.size(); ++i) {
    try {
      index_files_[i]->Delete(n, buffer);
    } catch (const DbfError&) {
      // The roll-back is best effort: the error being reported says more.
    }
  }
}

void DbfFile::RestoreKeys(uint32_t n, const uint8_t* buffer, size_t index_count) {
  for (size_t i = 0; i < index_count && i < index_files_.size(); ++i) {
    try {
      index_files_[i]->Update(n, buffer, prev_buffer_.data());
    } catch (const DbfError&) {
      // The roll-back is best effort: the error being reported says more.
    }
  }
}

uint32_t DbfFile::Insert(uint8_t* buffer) {
  if (record_size_ == 0) throw DbfError("Table has no record layout.");
  const uint64_t size_before = FileSize();
  // Another process may finish an append between our count and our lock, and then
  // its slot is free to lock again: a slot is ours while it is past the records, or
  // while nothing was ever written to it. The second case arises when another process
  // skipped the slot because we held its lock and appended past it before we counted:
  // leaving the slot then would leave a blank record behind.
  uint32_t n = GetRecordCount() + 1;
  for (;;) {
    while (!LockPage(n, false)) ++n;
    const uint32_t count = GetRecordCount();
    if (n > count || !IsSlotWritten(n)) break;
    UnlockPage(n);
    n = count + 1;
  }
  RecordLockGuard record_lock(this, n);
  // A refused key is found before anything is written, so the files stay as they were.
  for (auto& index : index_files_) {
    if (!index->AcceptsKeys(n, buffer)) index->InsertError();
  }
  if (lock_field_) WriteLockInfo(buffer);

  // The record goes to disk whole before anything counts or points at it: the count,
  // then the index keys. An append cut short at any point leaves either no record, or
  // a whole record that the next open counts and indexes; never a blank record or a
  // key that names a record not yet there.
  size_t indexed = 0;
  bool record_written = false;
  bool counted = false;
  try {
    WriteRecord(n, buffer);
    record_written = true;
    IncrementRecordCount();
    counted = true;
    for (; indexed < index_files_.size(); ++indexed) {
      if (!index_files_[indexed]->Insert(n, buffer)) break;
    }
    if (indexed == index_files_.size()) return n;
  } catch (const DbfError& error) {
    const size_t touched = counted ? std::min(indexed + 1, index_files_.size()) : 0;
    RollBackAppend(n, buffer, touched, record_written, size_before);
    if (dynamic_cast<const DbfWriteError*>(&error) == nullptr) throw;
    throw DbfWriteError(counted ? kIndexWriteFailed : kWriteFailed);
  }
  // Another process took the key between the check and the insert.
  RollBackAppend(n, buffer, indexed, true, size_before);
  index_files_[indexed]->InsertError();
}

// Whether record slot n holds a record. A slot that no append reached reads as a hole
// (zero) or holds the end-of-file byte; every record starts with its deletion flag.
bool DbfFile::IsSlotWritten(uint32_t n) {
  uint8_t flag = 0;
  if (ReadBlock(&flag, 1, CalcPageOffset(n)) != 1) return false;
  return flag != 0 && flag != kEndOfFile;
}

// Takes back what a failed append did, while record n is still locked: the keys it
// added and the record, which is marked deleted first so that no one counts it as an
// account if the file cannot be cut back.
void DbfFile::RollBackAppend(uint32_t n, const uint8_t* buffer, size_t index_count,
                             bool record_written, uint64_t size_before) {
  RemoveKeys(n, buffer, index_count);
  if (!record_written) {
    CutBack(n, size_before);
    return;
  }
  try {
    const uint8_t deleted = '*';
    WriteBlock(&deleted, 1, CalcPageOffset(n));
  } catch (const DbfError&) {
    // The record stays whole and the next open indexes it: the append then counts.
  }
  CutBack(n, size_before);
  RestoreRecordCount();
}

// The header count may be one too high after a failed append; the records in the file
// decide, as they do at open.
void DbfFile::RestoreRecordCount() {
  try {
    LockPage(0, true);
    RecordLockGuard header_lock(this, 0);
    header_modified_ = false;
    ReadHeader();
    const uint32_t count = GetRecordCount();
    if (LoadLe32(Header(), dbf_header::kRecordCount) == count) return;
    StoreLe32(Header(), dbf_header::kRecordCount, count);
    WriteHeader();
  } catch (const DbfError&) {
    // The roll-back is best effort: the error being reported says more, and the next
    // open corrects the count.
  }
}

// After a failed append the header write may have moved the end-of-file byte past the
// slot, which would make the empty slot read as a record. When no one has appended
// beyond our slot meanwhile, the file goes back to its size before the append.
void DbfFile::CutBack(uint32_t n, uint64_t size_before) {
  if (size_before >= CalcPageOffset(n + 1) || FileSize() > CalcPageOffset(n + 1) + 1) return;
  if (::ftruncate(Fd(), static_cast<off_t>(size_before)) != 0) return;
  FileSize();
  // The record was written over the old end-of-file byte.
  if (size_before > CalcPageOffset(n)) {
    try {
      const uint8_t eof = kEndOfFile;
      WriteBlock(&eof, 1, CalcPageOffset(n));
    } catch (const DbfWriteError&) {
      // Readers stop at the record count; the byte only marks the end.
    }
  }
}

void DbfFile::LockRecord(uint32_t n, uint8_t* buffer) {
  if (!LockPage(n, false)) throw DbfError("Record locked.");
  RecordLockGuard lock(this, n);
  if (!ReadRecordAt(n, buffer)) throw DbfError(Format("Record %u is not in the table.", n));
  std::memcpy(prev_buffer_.data(), buffer, record_buffer_size_);
  if (lock_field_) {
    WriteLockInfo(buffer);
    WriteRecord(n, buffer);
  }
  lock.Dismiss();
}

void DbfFile::UnlockRecord(uint32_t n, const uint8_t* buffer) {
  const bool deleting = prev_buffer_[0] != '*' && buffer[0] == '*';
  // A refused key is found before the record is written, and the record stays locked.
  for (auto& index : index_files_) {
    if (!deleting && !index->AcceptsKeys(n, buffer)) index->InsertError();
  }
  // The record first, the keys after it: an edit cut short in between leaves an entry
  // that names a record no longer carrying its key, which searches ignore and the next
  // open removes. A deletion is done once its flag is on disk.
  WriteRecord(n, buffer);
  size_t updated = 0;
  try {
    for (; updated < index_files_.size(); ++updated) {
      IndexFile& index = *index_files_[updated];
      if (deleting) {
        index.RecordDeleted(n, prev_buffer_.data());
      } else if (!index.Update(n, prev_buffer_.data(), buffer)) {
        break;
      }
    }
    if (updated == index_files_.size()) {
      UnlockPage(n);
      return;
    }
  } catch (const DbfError&) {
    RestoreRecord(n, buffer, std::min(updated + 1, index_files_.size()));
    throw DbfWriteError(kIndexWriteFailed);
  }
  // Another process took the key between the check and the update.
  RestoreRecord(n, buffer, updated);
  index_files_[updated]->InsertError();
}

// Puts record n back as it was when the edit began, keys included; best effort, as the
// error being reported says more, and the next open reconciles what remains.
void DbfFile::RestoreRecord(uint32_t n, const uint8_t* buffer, size_t index_count) {
  try {
    WriteRecord(n, prev_buffer_.data());
  } catch (const DbfError&) {
  }
  if (prev_buffer_[0] != '*' && buffer[0] == '*') {
    for (size_t i = 0; i < index_count && i < index_files_.size(); ++i) {
      try {
        index_files_[i]->RecordRecalled(n, prev_buffer_.data());
      } catch (const DbfError&) {
      }
    }
    return;
  }
  RestoreKeys(n, buffer, index_count);
}

size_t DbfFile::ReconcileIndexes() {
  size_t changed = 0;
  for (auto& index : index_files_) changed += index->Reconcile();
  return changed;
}

void DbfFile::CheckIndexes() {
  for (auto& index : index_files_) index->CheckTrees();
}

void DbfFile::CancelRecord(uint32_t n) { UnlockPage(n); }

void DbfFile::RecordDeleted(uint32_t n, const uint8_t* buffer) {
  for (auto& index : index_files_) index->RecordDeleted(n, buffer);
  // The deletion flag is in the previous buffer too, so that the update that follows
  // compares like with like.
}

void DbfFile::RecordRecalled(uint32_t n, const uint8_t* buffer) {
  for (auto& index : index_files_) {
    if (!index->RecordRecalled(n, buffer)) index->InsertError();
  }
}

void DbfFile::WriteLockInfo(uint8_t* buffer) {
  const FieldDef& field = *lock_field_;
  if (field.size_ < static_cast<int>(kLockUser)) return;
  const std::span<uint8_t> p(buffer + field.offset_, static_cast<size_t>(field.size_));
  StoreLe16(p, kLockCounter, static_cast<uint16_t>(LoadLe16(p, kLockCounter) + 1));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  p[kLockTime] = static_cast<uint8_t>(tm.tm_hour);
  p[kLockTime + 1] = static_cast<uint8_t>(tm.tm_min);
  p[kLockTime + 2] = static_cast<uint8_t>(tm.tm_sec);
  p[kLockDate] = static_cast<uint8_t>(tm.tm_year);
  p[kLockDate + 1] = static_cast<uint8_t>(tm.tm_mon + 1);
  p[kLockDate + 2] = static_cast<uint8_t>(tm.tm_mday);
  std::memset(p.data() + kLockUser, ' ', p.size() - kLockUser);
  const std::string host = HostName();
  std::memcpy(p.data() + kLockUser, host.data(),
              std::min(host.size(), static_cast<size_t>(lock_user_len_)));
}

void DbfFile::OpenIndex(const std::string& name, const std::string& expression, bool create,
                        IndexOptions options) {
  if (force_close_) {
    throw DbfError(Format("Index based on unknown field \"%s\".", Upper(expression).c_str()));
  }
  for (const IndexName& known : index_names_) {
    if (Upper(known.name) == Upper(name) && !(create && known.file == mdx_file_)) return;
  }
  bool opened_here = false;
  IndexFile* index = mdx_file_;
  if (index == nullptr) {
    auto made = std::make_unique<IndexFile>(this);
    made->SetFileName(ProductionIndexName());
    made->SetMode(mode_ == PagedFileMode::ReadOnly ? PagedFileMode::ReadOnly : mode_);
    made->SetAutoCreate(!expression.empty());
    made->Open();
    if (made->ForceClose()) return;
    index = made.get();
    index_files_.push_back(std::move(made));
    mdx_file_ = index;
    opened_here = true;
  }
  const bool create_tag = index->Created() || index->IndexOf(name) < 0;
  if (!create_tag) {
    index_names_.push_back({Upper(name), index});
    return;
  }
  const bool was_shared = NeedLocks();
  try {
    if (was_shared) TryExclusive();
    index->CreateIndex(expression, name, options);
    index->PackIndex(name);
    Header()[dbf_header::kProductionIndex] = 1;
    WriteHeader();
    FlushHeader();
    if (was_shared) EndExclusive();
  } catch (const DbfError&) {
    if (was_shared) {
      try {
        EndExclusive();
      } catch (const DbfError&) {
      }
    }
    if (opened_here) {
      const std::string file = index->FileName();
      const bool made_file = index->Created();
      index->Close();
      index_files_.pop_back();
      mdx_file_ = nullptr;
      if (made_file) ::unlink(file.c_str());
    }
    throw;
  }
  index_names_.push_back({Upper(name), index});
}

IndexFile* DbfFile::GetIndexByName(const std::string& name) {
  for (const IndexName& known : index_names_) {
    if (known.name == Upper(name)) return known.file;
  }
  return nullptr;
}

void DbfFile::TryExclusive() {
  PagedFile::TryExclusive();
  if (!NeedLocks()) {
    for (auto& index : index_files_) index->TryExclusive();
  }
}

void DbfFile::EndExclusive() {
  for (auto& index : index_files_) index->EndExclusive();
  PagedFile::EndExclusive();
}

}  // namespace quillbox::dbf
