/*
 * Implements the state machine of a dataset and the typed access to its fields. A dataset is
 * inactive, browsing, editing or inserting; the public methods check the state, leave the storage
 * work to the Internal methods, then update the flags and tell the listeners. Field getters and
 * setters convert between the caller's type and the stored value, and go through Get and Set,
 * which reach the record through the dataset. Values can be set only between Edit or Append and
 * the Post or Cancel that ends it.
 */
#include "dbf/dataset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "dbf/dbf_error.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

std::string GeneralFloat(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

std::string DateText(SerialDateTime value, bool with_time) {
  int y = 0, m = 0, d = 0;
  DecodeDate(value, &y, &m, &d);
  char buf[64];
  if (!with_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  } else {
    const double frac = value - std::floor(value);
    // The fraction of the day in whole seconds: 0.75 gives 64800, shown as 18:00:00.
    const auto seconds = static_cast<int>(std::llround(frac * 86400.0)) % 86400;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
  }
  return buf;
}

// Whether `text`, in any letter case, begins `word`, which must be in upper case: "t" and "Tru"
// match "TRUE". Empty text does not match.
bool IsPrefixOf(const std::string& text, const char* word) {
  const std::string upper = Upper(text);
  return !upper.empty() && std::string(word).compare(0, upper.size(), upper) == 0;
}

}  // namespace

Field::Field(DataSet* dataset, int field_no, std::string name, FieldType type, int size,
             int precision)
    : dataset_(dataset),
      field_no_(field_no),
      name_(std::move(name)),
      type_(type),
      size_(size),
      precision_(precision) {}

// Returns false for a null value. `value` may be nullptr when only that answer is wanted, as in
// IsNull.
bool Field::Get(FieldValue* value) const {
  dataset_->CheckActive();
  return dataset_->GetFieldData(*this, value);
}

// A nullptr clears the field and skips the range checks. The checks come before SetFieldData, so a
// refused value leaves the record buffer and modified_ as they were.
void Field::Set(const FieldValue* value) {
  dataset_->CheckActive();
  if (dataset_->state_ != DataSetState::Edit && dataset_->state_ != DataSetState::Insert) {
    throw DatabaseError(
        Format("Operation not allowed, dataset \"%s\" is not in an edit or insert state.",
               dataset_->name_.c_str()));
  }
  if (value != nullptr && (type_ == FieldType::Date || type_ == FieldType::DateTime) &&
      !IsInCalendar(*value)) {
    throw DatabaseError(
        Format("Value out of the date range 0001-01-01 to 9999-12-31 in field %s", name_.c_str()));
  }
  if (value != nullptr && type_ == FieldType::BCD && !IsCurrency(*value)) {
    throw DatabaseError(Format("Value out of the currency range in field %s", name_.c_str()));
  }
  dataset_->SetFieldData(*this, value);
  // Makes CheckBrowseMode post the record instead of cancelling it.
  dataset_->modified_ = true;
  dataset_->Notify(DataEvent::FieldChange, this);
}

void Field::ConversionError(const char* to) const {
  throw DatabaseError(Format("Invalid type conversion to %s in field %s", to, name_.c_str()));
}

bool Field::IsNull() const { return !Get(nullptr); }

std::string Field::AsString() const {
  FieldValue value;
  if (!Get(&value)) return "";
  switch (type_) {
    case FieldType::String:
    case FieldType::Bytes: {
      std::string text = std::get<std::string>(value);
      // Drops the blanks that pad the field. For all blanks the search gives npos, and npos + 1 is
      // 0, so the whole text goes.
      text.erase(text.find_last_not_of(' ') + 1);
      return text;
    }
    case FieldType::Boolean:
      return std::get<bool>(value) ? "True" : "False";
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::Largeint:
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::DBaseOle:
      // For memo and blob types this is the stored number, not the contents.
      return std::to_string(std::get<int64_t>(value));
    case FieldType::Float:
    case FieldType::BCD:
      return GeneralFloat(std::get<double>(value));
    case FieldType::Date:
      return DateText(std::get<double>(value), false);
    case FieldType::DateTime:
      return DateText(std::get<double>(value), true);
    default:
      return "";
  }
}

bool Field::AsBoolean() const {
  if (type_ == FieldType::Date || type_ == FieldType::DateTime) ConversionError("Boolean");
  FieldValue value;
  if (!Get(&value)) return false;
  switch (type_) {
    case FieldType::String:
    case FieldType::Bytes: {
      const std::string& text = std::get<std::string>(value);
      if (text.empty()) return false;
      const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      // Only the first character counts, so "Yes" and "true" are true, while "1" and " T" are
      // false.
      return first == 'T' || first == 'Y';
    }
    case FieldType::Boolean:
      return std::get<bool>(value);
    case FieldType::Float:
    case FieldType::BCD:
      // Rounded first: 0.4 counts as false and 0.6 as true.
      return std::nearbyint(std::get<double>(value)) != 0;
    default:
      return std::get<int64_t>(value) != 0;
  }
}

int64_t Field::AsInteger() const {
  FieldValue value;
  if (!Get(&value)) return 0;
  // Goes by the kind of value held, not by the field type. Doubles are rounded with halves away
  // from zero, so 2.5 gives 3. Null gives 0.
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<int64_t>(std::llround(*d));
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  const std::string& text = std::get<std::string>(value);
  int64_t out = 0;
  const char* begin = text.data() + std::min(text.find_first_not_of(' '), text.size());
  const char* end = text.data() + text.size();
  while (end > begin && end[-1] == ' ') --end;
  const auto [ptr, ec] = std::from_chars(begin, end, out);
  // Apart from blanks at either end the whole text must be a number: " 42 " gives 42, while "42x"
  // or blanks alone throw.
  if (ec != std::errc() || ptr != end) ConversionError("Integer");
  return out;
}

double Field::AsFloat() const {
  FieldValue value;
  if (!Get(&value)) return 0;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  ConversionError("Float");
}

SerialDateTime Field::AsDateTime() const {
  FieldValue value;
  if (!Get(&value)) return 0;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  ConversionError("DateTime");
}

// Empty text clears a boolean, number or date field; the types handled by default get it as a
// value. Text that does not convert throws before Set is called, so the field keeps its value.
void Field::SetAsString(const std::string& text) {
  switch (type_) {
    case FieldType::Boolean: {
      if (text.empty()) return Clear();
      bool value;
      if (IsPrefixOf(text, "TRUE")) {
        value = true;
      } else if (IsPrefixOf(text, "FALSE")) {
        value = false;
      } else {
        throw DatabaseError(Format("\"%s\" is not a valid boolean value", text.c_str()));
      }
      const FieldValue v = value;
      return Set(&v);
    }
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::Largeint: {
      if (text.empty()) return Clear();
      int64_t out = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      // The whole text must be used up. from_chars skips no leading blanks, so " 12" is refused
      // just like "12x".
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        throw DatabaseError(Format("\"%s\" is not a valid integer value", text.c_str()));
      }
      const FieldValue v = out;
      return Set(&v);
    }
    case FieldType::Float:
    case FieldType::BCD: {
      if (text.empty()) return Clear();
      double out = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        throw DatabaseError(Format("\"%s\" is not a valid floating point value", text.c_str()));
      }
      const FieldValue v = out;
      return Set(&v);
    }
    case FieldType::Date:
    case FieldType::DateTime: {
      if (text.empty()) return Clear();
      int y = 0, m = 0, d = 0;
      SerialDateTime out = 0;
      if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || !TryEncodeDate(y, m, d, &out)) {
        throw DatabaseError(Format("\"%s\" is not a valid date", text.c_str()));
      }
      const FieldValue v = out;
      return Set(&v);
    }
    default: {
      const FieldValue v = text;
      return Set(&v);
    }
  }
}

void Field::SetAsBoolean(bool value) {
  if (type_ == FieldType::Date || type_ == FieldType::DateTime) ConversionError("Boolean");
  // A string field gets "T" or "F", which AsBoolean reads back as the same value.
  const FieldValue v =
      (type_ == FieldType::String) ? FieldValue(std::string(value ? "T" : "F")) : FieldValue(value);
  Set(&v);
}

void Field::SetAsInteger(int64_t value) {
  const FieldValue v = value;
  Set(&v);
}

void Field::SetAsFloat(double value) {
  const FieldValue v = value;
  Set(&v);
}

void Field::SetAsDateTime(SerialDateTime value) {
  const FieldValue v = value;
  Set(&v);
}

void Field::Clear() { Set(nullptr); }

DataSet::DataSet() = default;

DataSet::~DataSet() = default;

void DataSet::CheckActive() const {
  if (!Active()) throw DatabaseError("Operation cannot be performed on an inactive dataset");
}

void DataSet::CheckCanModifyOrThrow() const {
  if (!GetCanModify()) throw DatabaseError("Dataset is read-only.");
}

void DataSet::SetState(DataSetState state) {
  // Listeners hear of real changes of state only.
  if (state_ == state) return;
  state_ = state;
  Notify(DataEvent::UpdateState);
}

void DataSet::Notify(DataEvent event, Field* field) {
  // Copy: a listener may remove itself.
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) listener(*this, event, field);
}

int DataSet::AddDataChangeListener(DataChangeEvent listener) {
  // Ids count upwards, so the id of a removed listener does not pass to a later one.
  const int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// Takes effect from the next Notify; a round already under way works on its own copy of the list.
void DataSet::RemoveDataChangeListener(int id) { listeners_.erase(id); }

void DataSet::ClearFields() { fields_.clear(); }

void DataSet::AddField(std::unique_ptr<Field> field) { fields_.push_back(std::move(field)); }

// Does nothing when already open. On success the cursor is on the first visible record.
void DataSet::Open() {
  if (Active()) return;
  try {
    InternalOpen();
  } catch (...) {
    // Undoes a half-finished open. Errors from the clean-up are swallowed so that the caller gets
    // the one that made the open fail.
    try {
      InternalClose();
    } catch (...) {
    }
    ClearFields();
    state_ = DataSetState::Inactive;
    throw;
  }
  state_ = DataSetState::Browse;
  modified_ = false;
  current_ = 0;
  bof_ = eof_ = !InternalMove(Move::First);
  // bof_ is true after every open; eof_ is true as well only when there is no record to show.
  bof_ = true;
  Notify(DataEvent::DataSetChange);
}

// A pending edit is dropped, not posted. A DatabaseError while dropping it does not stop the
// close.
void DataSet::Close() {
  if (!Active()) return;
  if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
    try {
      Cancel();
    } catch (const DatabaseError&) {
    }
  }
  InternalClose();
  ClearFields();
  state_ = DataSetState::Inactive;
  current_ = 0;
  bof_ = eof_ = true;
  Notify(DataEvent::DataSetChange);
}

// Ends a pending edit before the cursor moves: changed records are posted, untouched ones
// cancelled. So First, Next and the other moves may write to the table and may throw what Post
// throws.
void DataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
    if (modified_) {
      Post();
    } else {
      Cancel();
    }
  }
}

void DataSet::First() {
  CheckBrowseMode();
  const bool found = InternalMove(Move::First);
  bof_ = true;
  eof_ = !found;
  Notify(DataEvent::DataSetScroll);
}

void DataSet::Last() {
  CheckBrowseMode();
  const bool found = InternalMove(Move::Last);
  eof_ = true;
  bof_ = !found;
  Notify(DataEvent::DataSetScroll);
}

void DataSet::Next() {
  CheckBrowseMode();
  if (eof_) return;
  if (InternalMove(Move::Next)) {
    bof_ = false;
  } else {
    // eof_ is set by the attempt to go past the last record, not on reaching it, so a loop of
    // "while not eof" still handles the last one.
    eof_ = true;
  }
  Notify(DataEvent::DataSetScroll);
}

void DataSet::Prior() {
  CheckBrowseMode();
  if (bof_) return;
  if (InternalMove(Move::Prior)) {
    eof_ = false;
  } else {
    bof_ = true;
  }
  Notify(DataEvent::DataSetScroll);
}

void DataSet::Edit() {
  CheckActive();
  // A second Edit keeps the pending changes instead of loading the record again.
  if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
  CheckCanModifyOrThrow();
  // current_ is 0 when there is no current record; editing an empty table therefore starts a new
  // one.
  if (current_ == 0) return Append();
  InternalEdit();
  modified_ = false;
  SetState(DataSetState::Edit);
}

void DataSet::Append() {
  // Comes first, so that pending changes are posted before InternalInitRecord prepares a blank
  // record.
  CheckBrowseMode();
  CheckCanModifyOrThrow();
  InternalInitRecord();
  modified_ = false;
  SetState(DataSetState::Insert);
}

// There is no insertion at a position; both calls start the same kind of new record.
void DataSet::Insert() { Append(); }

void DataSet::Post() {
  CheckActive();
  if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
  // When this throws, the state and modified_ stay as they are, so the caller can correct the
  // values and post again, or cancel.
  InternalPost();
  modified_ = false;
  bof_ = eof_ = false;
  SetState(DataSetState::Browse);
  Notify(DataEvent::DataSetChange);
}

void DataSet::Cancel() {
  CheckActive();
  if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
  InternalCancel();
  modified_ = false;
  SetState(DataSetState::Browse);
  Notify(DataEvent::DataSetChange);
}

void DataSet::Delete() {
  CheckActive();
  // A record not yet posted is only dropped; no stored record is deleted.
  if (state_ == DataSetState::Insert) return Cancel();
  CheckCanModifyOrThrow();
  // Pending changes are given up before the record goes.
  if (state_ == DataSetState::Edit) Cancel();
  if (current_ == 0) throw DatabaseError("Cannot perform this operation on an empty dataset");
  InternalDelete();
  // Show the next visible record, or the one before when the last one went.
  if (!InternalMove(Move::Next)) {
    eof_ = true;
    if (!InternalMove(Move::Prior)) {
      // No record is left: current_ is 0 and both flags are true, as after opening an empty table.
      current_ = 0;
      bof_ = true;
    }
  }
  Notify(DataEvent::DataSetChange);
}

bool DataSet::Locate(const std::string& key_field, const std::string& value,
                     LocateOptions options) {
  return Locate(key_field, std::vector<FieldValue>{value}, options);
}

// Letter case does not count, and the first match wins. The pointer belongs to the dataset and is
// invalid after Close, which clears the fields.
Field* DataSet::FindField(const std::string& name) const {
  const std::string wanted = Upper(name);
  for (const auto& field : fields_) {
    if (Upper(field->FieldName()) == wanted) return field.get();
  }
  return nullptr;
}

// For fields that must exist: throws where FindField would return nullptr.
Field* DataSet::FieldByName(const std::string& name) const {
  Field* field = FindField(name);
  if (field == nullptr) throw DatabaseError(Format("Field not found : \"%s\"", name.c_str()));
  return field;
}

}  // namespace quillbox::dbf
