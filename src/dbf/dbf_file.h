#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbf/code_page.h"
#include "dbf/field_def.h"
#include "dbf/index_defs.h"
#include "dbf/paged_file.h"

namespace quillbox::dbf {

class IndexFile;

// The table file: a 32-byte header record, 32-byte field descriptors ended by 0x0D,
// then fixed-length records, then the end-of-file byte 0x1A (dbf_header_layout.h).
// Record n starts at H + (n - 1) * R with its deletion flag, " " live or "*" deleted,
// followed by the fields without gaps.
//
// Throws FileOpenError when the file cannot be opened and DbfError for a damaged file,
// a locked record or a key violation; DbfWriteError when a write stored nothing (after
// rolling the change back). Not thread-safe: one object per thread at a time.
class DbfFile : public PagedFile {
 public:
  DbfFile();
  ~DbfFile() override;

  void Open();
  void Close();
  void WriteHeader() override;
  // Refuses (DbfError) a record length other than the deletion flag plus the field
  // widths. Open tolerates it, as other dBase programs do; a caller that must trust the
  // layout checks it here.
  void CheckLayout();
  // Open refuses (DbfError) a file holding fewer records than its header counts, beyond
  // the one an append cut short leaves, instead of taking the count from the file size
  // (which drops the lost records for good). For tables whose every record matters.
  void SetRefuseMissingRecords(bool on) { refuse_missing_records_ = on; }

  // Appends a record (deletion flag and fields) and returns its record number.
  uint32_t Insert(uint8_t* buffer);
  // Locks record n without waiting ("Record locked.") and reads it into buffer.
  void LockRecord(uint32_t n, uint8_t* buffer);
  // Updates the indexes from the record as locked to buffer, writes it and unlocks it.
  // On a refusal the record stays locked and unwritten.
  void UnlockRecord(uint32_t n, const uint8_t* buffer);
  // Abandons an edit: only releases the record lock.
  void CancelRecord(uint32_t n);
  // Brings the index files in line with the records after a change that was cut short
  // (IndexFile::Reconcile); returns the number of entries changed.
  size_t ReconcileIndexes();
  // Throws DbfError when an index tree would mislead a search (IndexFile::CheckTrees);
  // changes nothing, so it serves a table opened read-only.
  void CheckIndexes();
  void RecordDeleted(uint32_t n, const uint8_t* buffer);
  void RecordRecalled(uint32_t n, const uint8_t* buffer);

  // Reads record n (1-based) into a buffer of RecordBufferSize() bytes; false when the
  // record is not present.
  bool ReadRecordAt(uint32_t n, uint8_t* buffer);

  const FieldDefs& FieldDefinitions() const { return field_defs_; }
  const FieldDef* GetFieldInfo(const std::string& name) const;
  size_t RecordBufferSize() const { return record_buffer_size_; }
  void InitRecord(uint8_t* buffer) const;

  int TableLevel() const;
  uint8_t LanguageDriver() const { return file_lang_id_; }
  int UseCodePage() const { return use_code_page_; }
  bool ForceClose() const { return force_close_; }
  bool ReadOnlyStream() const {
    return mode_ == PagedFileMode::ReadOnly || mode_ == PagedFileMode::None;
  }

  // Opens (creating when missing) the index `name` on `expression`: a tag of the
  // production index for a name without extension.
  void OpenIndex(const std::string& name, const std::string& expression, bool create,
                 IndexOptions options);
  IndexFile* GetIndexByName(const std::string& name);
  IndexFile* MdxFile() const { return mdx_file_; }
  // The production index file name: the table path with extension ".mdx".
  std::string ProductionIndexName() const;

  void TryExclusive() override;
  void EndExclusive() override;

 private:
  void ReadFieldDefs();
  void RemoveKeys(uint32_t n, const uint8_t* buffer, size_t index_count);
  // Moves the keys of the first index_count index files back from buffer to the record
  // as it was when the edit began.
  void RestoreKeys(uint32_t n, const uint8_t* buffer, size_t index_count);
  void RollBackAppend(uint32_t n, const uint8_t* buffer, size_t index_count, bool record_written,
                      uint64_t size_before);
  void RestoreRecord(uint32_t n, const uint8_t* buffer, size_t index_count);
  void RestoreRecordCount();
  bool IsSlotWritten(uint32_t n);
  // The record count to keep at open, given the header's; needs the header lock.
  void CheckRecordsPresent();
  uint32_t CorrectedRecordCount(uint32_t header_count);
  void WriteHeaderAtOpen();
  void WriteLockInfo(uint8_t* buffer);
  // Adds one to the header's count under the header lock, after re-reading it.
  void IncrementRecordCount();
  void CutBack(uint32_t n, uint64_t size_before);

  IndexFile* mdx_file_ = nullptr;
  FieldDefs field_defs_;
  struct IndexName {
    std::string name;
    IndexFile* file;
  };
  std::vector<IndexName> index_names_;
  std::vector<std::unique_ptr<IndexFile>> index_files_;
  XBaseVersion dbf_version_ = XBaseVersion::Unknown;
  std::vector<uint8_t> prev_buffer_;
  size_t record_buffer_size_ = 0;
  int lock_user_len_ = 0;
  int file_code_page_ = 0;
  int use_code_page_ = 0;
  uint8_t file_lang_id_ = 0;
  bool force_close_ = false;
  bool refuse_missing_records_ = false;
  const FieldDef* lock_field_ = nullptr;
};

}  // namespace quillbox::dbf
