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

class TIndexFile;

enum TDbfOpenMode { omNormal, omAutoCreate, omTemporary };

// The dataset over one dBase table file and its production index.
//
// Records are presented in physical order; deleted records are skipped but keep their
// numbers (RecNo is the physical record number, RecordCount counts deleted records
// too). Every fetch reads the file, so changes made by other cursors and processes
// are seen at once. Edit locks the record in the file until Post or Cancel; Append
// writes nothing before Post.
//
// Thread-safety: a TDbf, its fields and its table file are used by one thread at a
// time. Several TDbf objects (in one process or in several) may share one table: the
// file's byte-range locks keep their edits and appends apart. A program that uses one
// TDbf from several threads serialises every operation sequence (Locate and the field
// reads that follow, or one Post) with its own lock.
//
// Errors: EFOpenError ("Open: file not found: ...") and EDbfError for damaged files,
// index creation problems, "Record locked." and key violations; EDbfWriteError for a
// failed write (rolled back); EDatabaseError for the framework's errors
// ("Dataset is read-only.", "Field not found : ...", ...).
class TDbf : public TDataSet {
 public:
  TDbf();
  ~TDbf() override;

  // The directory of the table; a relative one is taken from the executable's
  // directory. A table name with a directory part replaces it.
  void SetFilePath(const std::string& path);
  void SetTableName(const std::string& name);
  const std::string& TableName() const { return FTableName; }
  // The absolute file name the table opens (valid once a table name is set).
  std::string PhysicalFileName() const;

  void SetReadOnly(bool on) { FReadOnly = on; }
  void SetExclusive(bool on) { FExclusive = on; }
  void SetShowDeleted(bool on) { FShowDeleted = on; }
  void SetOpenMode(TDbfOpenMode mode) { FOpenMode = mode; }

  // The indexes opened (and created when missing) at Open.
  std::vector<TDbfIndexDef>& IndexDefs() { return FIndexDefs; }
  void AddIndexDef(const std::string& index_file, const std::string& sort_field,
                   TIndexOptions options);

  int TableLevel() const { return FTableLevel; }
  uint8_t LanguageDriver() const { return FLanguageID; }
  TDbfTranslationMode TranslationMode() const { return FTranslationMode; }
  TDbfFile* DbfFile() const { return FDbfFile.get(); }

  int RecNo() const override;
  void SetRecNo(int rec_no) override;
  int RecordCount() override;
  bool Locate(const std::string& key_fields, const std::vector<TFieldValue>& values,
              TLocateOptions options) override;
  using TDataSet::Locate;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool InternalMove(int how) override;
  void InternalInitRecord() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  bool GetFieldData(const TField& field, TFieldValue* value) const override;
  void SetFieldData(const TField& field, const TFieldValue* value) override;
  bool GetCanModify() const override;

 private:
  bool Acceptable(const uint8_t* record) const;
  uint32_t FindVisible(uint32_t start, int step);
  bool LoadRecord(uint32_t rec_no);
  bool LocateRecordIndex(TIndexFile& index, const std::string& tag, const TFieldValue& value,
                         TLocateOptions options, uint32_t* found);
  bool LocateRecordLinear(const std::vector<std::string>& fields,
                          const std::vector<TFieldValue>& values, TLocateOptions options,
                          uint32_t* found);

  std::unique_ptr<TDbfFile> FDbfFile;
  std::string FFilePath = "./";
  std::string FTableName;
  std::vector<TDbfIndexDef> FIndexDefs;
  TDbfOpenMode FOpenMode = omNormal;
  bool FReadOnly = false;
  bool FExclusive = false;
  bool FShowDeleted = false;
  int FTableLevel = 4;
  uint8_t FLanguageID = 0;
  TDbfTranslationMode FTranslationMode = tmNoneNeeded;
  int64_t FEditingRecNo = -1;
  uint32_t FLocateRecNo = 0;
  uint32_t FSavedCurrent = 0;
  std::vector<uint8_t> FRecord;
  // Field object -> definition in the table file.
  std::vector<const TDbfFieldDef*> FFieldMap;
};

}  // namespace quillbox::dbf
