#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbf/code_page.h"
#include "dbf/dataset.h"
#include "dbf/dbf_error.h"
#include "dbf/dbf_file.h"
#include "dbf/index_defs.h"

namespace quillbox::dbf {

class IndexFile;

enum class OpenMode { Normal, AutoCreate, Temporary };

// The dataset over one dBase table file and its production index.
//
// Records are presented in physical order; deleted records are skipped but keep their
// numbers (RecNo is the physical record number, RecordCount counts deleted records
// too). Every fetch reads the file, so changes made by other cursors and processes
// are seen at once. Edit locks the record in the file until Post or Cancel; Append
// writes nothing before Post.
//
// Thread-safety: a DbfTable, its fields and its table file are used by one thread at a
// time. Several DbfTable objects (in one process or in several) may share one table: the
// file's byte-range locks keep their edits and appends apart. A program that uses one
// DbfTable from several threads serialises every operation sequence (Locate and the field
// reads that follow, or one Post) with its own lock.
//
// Errors: FileOpenError ("Open: file not found: ...") and DbfError for damaged files,
// index creation problems, "Record locked." and key violations; DbfWriteError for a
// failed write (rolled back); DatabaseError for the framework's errors
// ("Dataset is read-only.", "Field not found : ...", ...).
class DbfTable : public DataSet {
 public:
  DbfTable();
  ~DbfTable() override;

  // The directory of the table; a relative one is taken from the working directory,
  // as any file name is. A table name with a directory part replaces it.
  void SetFilePath(const std::string& path);
  void SetTableName(const std::string& name);
  const std::string& TableName() const { return table_name_; }
  // The absolute file name the table opens (valid once a table name is set).
  std::string PhysicalFileName() const;

  void SetReadOnly(bool on) { read_only_ = on; }
  void SetExclusive(bool on) { exclusive_ = on; }
  void SetShowDeleted(bool on) { show_deleted_ = on; }
  void SetOpenMode(OpenMode mode) { open_mode_ = mode; }
  // See DbfFile::SetRefuseMissingRecords.
  void SetRefuseMissingRecords(bool on) { refuse_missing_records_ = on; }

  // The indexes opened (and created when missing) at Open.
  std::vector<IndexDef>& IndexDefs() { return index_defs_; }
  void AddIndexDef(const std::string& index_file, const std::string& sort_field,
                   IndexOptions options);

  int TableLevel() const { return table_level_; }
  uint8_t LanguageDriver() const { return language_id_; }
  TranslationMode Translation() const { return translation_mode_; }
  DbfFile* File() const { return dbf_file_.get(); }

  // Brings the indexes in line with the records after a change that was cut short (a
  // killed process); returns the number of index entries changed. Throws DbfError for
  // an index damaged beyond that.
  size_t ReconcileIndexes();
  // The check of ReconcileIndexes alone, for a table that cannot be changed.
  void CheckIndexes();

  int RecNo() const override;
  void SetRecNo(int rec_no) override;
  int RecordCount() override;
  bool Locate(const std::string& key_fields, const std::vector<FieldValue>& values,
              LocateOptions options) override;
  using DataSet::Locate;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool InternalMove(Move how) override;
  void InternalInitRecord() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  bool GetFieldData(const Field& field, FieldValue* value) const override;
  void SetFieldData(const Field& field, const FieldValue* value) override;
  bool GetCanModify() const override;

 private:
  bool Acceptable(const uint8_t* record) const;
  uint32_t FindVisible(uint32_t start, int step);
  bool LoadRecord(uint32_t rec_no);
  bool LocateRecordIndex(IndexFile& index, const std::string& tag, const FieldValue& value,
                         LocateOptions options, uint32_t* found);
  bool LocateRecordLinear(const std::vector<std::string>& fields,
                          const std::vector<FieldValue>& values, LocateOptions options,
                          uint32_t* found);

  std::unique_ptr<DbfFile> dbf_file_;
  std::string file_path_ = "./";
  std::string table_name_;
  std::vector<IndexDef> index_defs_;
  OpenMode open_mode_ = OpenMode::Normal;
  bool read_only_ = false;
  bool exclusive_ = false;
  bool show_deleted_ = false;
  bool refuse_missing_records_ = false;
  int table_level_ = 4;
  uint8_t language_id_ = 0;
  TranslationMode translation_mode_ = TranslationMode::NoneNeeded;
  int64_t editing_rec_no_ = -1;
  uint32_t locate_rec_no_ = 0;
  uint32_t saved_current_ = 0;
  std::vector<uint8_t> record_;
  // Field object -> definition in the table file.
  std::vector<const FieldDef*> field_map_;
};

}  // namespace quillbox::dbf
