#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"
#include "dbf/field_def.h"

namespace quillbox::dbf {

enum class DataSetState { Inactive, Browse, Edit, Insert };

enum class LocateOption : uint32_t { CaseInsensitive = 1u << 0, PartialKey = 1u << 1 };
using LocateOptions = Flags<LocateOption>;
constexpr LocateOptions operator|(LocateOption a, LocateOption b) noexcept {
  return LocateOptions(a) | b;
}

enum class DataEvent {
  DataSetChange,  // opened, closed, posted, deleted: everything may have changed
  DataSetScroll,  // the current record moved
  FieldChange,    // a field of the current record was assigned
  UpdateState     // browse / edit / insert changed
};

class DataSet;

// A field object of the current record. Reads and writes go through the dataset's
// record buffer; nothing reaches the file before Post. Valid while its dataset is open.
class Field {
 public:
  Field(DataSet* dataset, int field_no, std::string name, FieldType type, int size, int precision);

  const std::string& FieldName() const { return name_; }
  FieldType DataType() const { return type_; }
  int Size() const { return size_; }
  int Precision() const { return precision_; }
  // Index of the field in the table (from 0).
  int FieldNo() const { return field_no_; }

  bool IsNull() const;
  std::string AsString() const;
  bool AsBoolean() const;
  int64_t AsInteger() const;
  double AsFloat() const;
  SerialDateTime AsDateTime() const;

  // Setters need the dataset in the edit or insert state.
  void SetAsString(const std::string& value);
  void SetAsBoolean(bool value);
  void SetAsInteger(int64_t value);
  void SetAsFloat(double value);
  void SetAsDateTime(SerialDateTime value);
  void Clear();

 private:
  bool Get(FieldValue* value) const;
  void Set(const FieldValue* value);
  [[noreturn]] void ConversionError(const char* to) const;

  DataSet* dataset_;
  int field_no_;
  std::string name_;
  FieldType type_;
  int size_;
  int precision_;
};

// A minimal dataset framework: one current record, the browse / edit / insert states,
// field objects by name, navigation and a change notification. A subclass supplies the
// storage through the protected hooks.
//
// Not thread-safe: a dataset (and its fields) must be used by one thread at a time;
// callers that share one serialise every operation sequence with their own lock.
class DataSet {
 public:
  DataSet();
  virtual ~DataSet();
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  void SetName(const std::string& name) { name_ = name; }
  const std::string& Name() const { return name_; }

  // Opening failures propagate and leave the dataset closed.
  void Open();
  void Close();
  bool Active() const { return state_ != DataSetState::Inactive; }
  DataSetState State() const { return state_; }

  // Moves end an edit or insert first: posted when a field changed, cancelled otherwise.
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  bool IsEmpty() const { return current_ == 0 && state_ != DataSetState::Insert; }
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
  bool Modified() const { return modified_; }

  // Finds the first visible record whose key fields match; it becomes the current one.
  // Returns false and leaves the current record alone when none matches. Several key
  // fields are separated by ";" with one value each. Refused during an edit or insert.
  virtual bool Locate(const std::string& key_fields, const std::vector<FieldValue>& values,
                      LocateOptions options) = 0;
  bool Locate(const std::string& key_field, const std::string& value, LocateOptions options);

  Field* FieldByName(const std::string& name) const;
  Field* FindField(const std::string& name) const;
  const std::vector<std::unique_ptr<Field>>& Fields() const { return fields_; }

  using DataChangeEvent = std::function<void(DataSet&, DataEvent, Field*)>;
  // The callback runs on the thread that made the change; it must not re-enter the
  // dataset's modifying operations.
  int AddDataChangeListener(DataChangeEvent listener);
  void RemoveDataChangeListener(int id);

 protected:
  friend class Field;

  enum class Move { First, Last, Next, Prior };

  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  // Moves the current record: to the first or last visible record, or one step; returns
  // false (leaving the current record as it was) when there is none.
  virtual bool InternalMove(Move how) = 0;
  virtual void InternalInitRecord() = 0;
  virtual void InternalEdit() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() = 0;
  virtual void InternalDelete() = 0;
  virtual bool GetFieldData(const Field& field, FieldValue* value) const = 0;
  virtual void SetFieldData(const Field& field, const FieldValue* value) = 0;
  virtual bool GetCanModify() const = 0;

  void CheckActive() const;
  void CheckBrowseMode();
  void CheckCanModifyOrThrow() const;
  void SetState(DataSetState state);
  void Notify(DataEvent event, Field* field = nullptr);
  void ClearFields();
  void AddField(std::unique_ptr<Field> field);

  std::string name_ = "Dbf";
  DataSetState state_ = DataSetState::Inactive;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  // Physical number of the current record; 0 when there is none.
  uint32_t current_ = 0;
  std::vector<std::unique_ptr<Field>> fields_;
  std::map<int, DataChangeEvent> listeners_;
  int next_listener_ = 1;
};

}  // namespace quillbox::dbf
