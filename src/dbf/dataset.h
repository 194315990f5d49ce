#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbf/field_def.h"

namespace quillbox::dbf {

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum TLocateOption : uint32_t { loCaseInsensitive = 1u << 0, loPartialKey = 1u << 1 };
using TLocateOptions = uint32_t;

enum TDataEvent {
  deDataSetChange,  // opened, closed, posted, deleted: everything may have changed
  deDataSetScroll,  // the current record moved
  deFieldChange,    // a field of the current record was assigned
  deUpdateState     // browse / edit / insert changed
};

class TDataSet;

// A field object of the current record. Reads and writes go through the dataset's
// record buffer; nothing reaches the file before Post. Valid while its dataset is open.
class TField {
 public:
  TField(TDataSet* dataset, int field_no, std::string name, TFieldType type, int size,
         int precision);

  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  int Precision() const { return precision_; }
  // Index of the field in the table (from 0).
  int FieldNo() const { return field_no_; }

  bool IsNull() const;
  std::string AsString() const;
  bool AsBoolean() const;
  int64_t AsInteger() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;

  // Setters need the dataset in the edit or insert state.
  void SetAsString(const std::string& value);
  void SetAsBoolean(bool value);
  void SetAsInteger(int64_t value);
  void SetAsFloat(double value);
  void SetAsDateTime(TDateTime value);
  void Clear();

 private:
  bool Get(TFieldValue* value) const;
  void Set(const TFieldValue* value);
  [[noreturn]] void ConversionError(const char* to) const;

  TDataSet* dataset_;
  int field_no_;
  std::string name_;
  TFieldType type_;
  int size_;
  int precision_;
};

// A minimal dataset framework: one current record, the browse / edit / insert states,
// field objects by name, navigation and a change notification. A subclass supplies the
// storage through the protected hooks.
//
// Not thread-safe: a dataset (and its fields) must be used by one thread at a time;
// callers that share one serialise every operation sequence with their own lock.
class TDataSet {
 public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  void SetName(const std::string& name) { FName = name; }
  const std::string& Name() const { return FName; }

  // Opening failures propagate and leave the dataset closed.
  void Open();
  void Close();
  bool Active() const { return FState != dsInactive; }
  TDataSetState State() const { return FState; }

  // Moves end an edit or insert first: posted when a field changed, cancelled otherwise.
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  bool IsEmpty() const { return FCurrent == 0 && FState != dsInsert; }
  virtual int RecNo() const = 0;
  virtual void SetRecNo(int rec_no) = 0;
  virtual int RecordCount() = 0;

  void Edit();
  void Append();
  void Insert();
  // A failed Post keeps the edit or insert state (and the record lock of an edit).
  void Post();
  void Cancel();
  void Delete();
  bool CanModify() const { return Active() && GetCanModify(); }
  bool Modified() const { return FModified; }

  // Finds the first visible record whose key fields match; it becomes the current one.
  // Returns false and leaves the current record alone when none matches. Several key
  // fields are separated by ";" with one value each. Refused during an edit or insert.
  virtual bool Locate(const std::string& key_fields, const std::vector<TFieldValue>& values,
                      TLocateOptions options) = 0;
  bool Locate(const std::string& key_field, const std::string& value, TLocateOptions options);

  TField* FieldByName(const std::string& name) const;
  TField* FindField(const std::string& name) const;
  const std::vector<std::unique_ptr<TField>>& Fields() const { return FFields; }

  using TDataChangeEvent = std::function<void(TDataSet&, TDataEvent, TField*)>;
  // The callback runs on the thread that made the change; it must not re-enter the
  // dataset's modifying operations.
  int AddDataChangeListener(TDataChangeEvent listener);
  void RemoveDataChangeListener(int id);

 protected:
  friend class TField;

  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  // Moves the current record: to the first or last visible record, or one step; returns
  // false (leaving the current record as it was) when there is none.
  virtual bool InternalMove(int how) = 0;
  virtual void InternalInitRecord() = 0;
  virtual void InternalEdit() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() = 0;
  virtual void InternalDelete() = 0;
  virtual bool GetFieldData(const TField& field, TFieldValue* value) const = 0;
  virtual void SetFieldData(const TField& field, const TFieldValue* value) = 0;
  virtual bool GetCanModify() const = 0;

  enum { kMoveFirst, kMoveLast, kMoveNext, kMovePrior };

  void CheckActive() const;
  void CheckBrowseMode();
  void CheckCanModifyOrThrow() const;
  void SetState(TDataSetState state);
  void Notify(TDataEvent event, TField* field = nullptr);
  void ClearFields();
  void AddField(std::unique_ptr<TField> field);

  std::string FName = "Dbf";
  TDataSetState FState = dsInactive;
  bool FBof = true;
  bool FEof = true;
  bool FModified = false;
  // Physical number of the current record; 0 when there is none.
  uint32_t FCurrent = 0;
  std::vector<std::unique_ptr<TField>> FFields;
  std::map<int, TDataChangeEvent> FListeners;
  int FNextListener = 1;
};

}  // namespace quillbox::dbf
