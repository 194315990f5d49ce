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

std::string DateText(TDateTime value, bool with_time) {
  int y = 0, m = 0, d = 0;
  DecodeDate(value, &y, &m, &d);
  char buf[64];
  if (!with_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  } else {
    const double frac = value - std::floor(value);
    const auto seconds = static_cast<int>(std::llround(frac * 86400.0)) % 86400;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
  }
  return buf;
}

bool IsPrefixOf(const std::string& text, const char* word) {
  const std::string upper = Upper(text);
  return !upper.empty() && std::string(word).compare(0, upper.size(), upper) == 0;
}

}  // namespace

TField::TField(TDataSet* dataset, int field_no, std::string name, TFieldType type, int size,
               int precision)
    : dataset_(dataset),
      field_no_(field_no),
      name_(std::move(name)),
      type_(type),
      size_(size),
      precision_(precision) {}

bool TField::Get(TFieldValue* value) const {
  dataset_->CheckActive();
  return dataset_->GetFieldData(*this, value);
}

void TField::Set(const TFieldValue* value) {
  dataset_->CheckActive();
  if (dataset_->FState != dsEdit && dataset_->FState != dsInsert) {
    throw EDatabaseError(
        Format("Operation not allowed, dataset \"%s\" is not in an edit or insert state.",
               dataset_->FName.c_str()));
  }
  dataset_->SetFieldData(*this, value);
  dataset_->FModified = true;
  dataset_->Notify(deFieldChange, this);
}

void TField::ConversionError(const char* to) const {
  throw EDatabaseError(Format("Invalid type conversion to %s in field %s", to, name_.c_str()));
}

bool TField::IsNull() const { return !Get(nullptr); }

std::string TField::AsString() const {
  TFieldValue value;
  if (!Get(&value)) return "";
  switch (type_) {
    case ftString:
    case ftBytes: {
      std::string text = std::get<std::string>(value);
      text.erase(text.find_last_not_of(' ') + 1);
      return text;
    }
    case ftBoolean:
      return std::get<bool>(value) ? "True" : "False";
    case ftSmallint:
    case ftInteger:
    case ftLargeint:
    case ftMemo:
    case ftBlob:
    case ftDBaseOle:
      return std::to_string(std::get<int64_t>(value));
    case ftFloat:
    case ftBCD:
      return GeneralFloat(std::get<double>(value));
    case ftDate:
      return DateText(std::get<double>(value), false);
    case ftDateTime:
      return DateText(std::get<double>(value), true);
    default:
      return "";
  }
}

bool TField::AsBoolean() const {
  if (type_ == ftDate || type_ == ftDateTime) ConversionError("Boolean");
  TFieldValue value;
  if (!Get(&value)) return false;
  switch (type_) {
    case ftString:
    case ftBytes: {
      const std::string& text = std::get<std::string>(value);
      if (text.empty()) return false;
      const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      return first == 'T' || first == 'Y';
    }
    case ftBoolean:
      return std::get<bool>(value);
    case ftFloat:
    case ftBCD:
      return std::nearbyint(std::get<double>(value)) != 0;
    default:
      return std::get<int64_t>(value) != 0;
  }
}

int64_t TField::AsInteger() const {
  TFieldValue value;
  if (!Get(&value)) return 0;
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<int64_t>(std::llround(*d));
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  const std::string& text = std::get<std::string>(value);
  int64_t out = 0;
  const char* begin = text.data() + std::min(text.find_first_not_of(' '), text.size());
  const char* end = text.data() + text.size();
  while (end > begin && end[-1] == ' ') --end;
  const auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end) ConversionError("Integer");
  return out;
}

double TField::AsFloat() const {
  TFieldValue value;
  if (!Get(&value)) return 0;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  ConversionError("Float");
}

TDateTime TField::AsDateTime() const {
  TFieldValue value;
  if (!Get(&value)) return 0;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  ConversionError("DateTime");
}

void TField::SetAsString(const std::string& text) {
  switch (type_) {
    case ftBoolean: {
      if (text.empty()) return Clear();
      bool value;
      if (IsPrefixOf(text, "TRUE")) {
        value = true;
      } else if (IsPrefixOf(text, "FALSE")) {
        value = false;
      } else {
        throw EDatabaseError(Format("\"%s\" is not a valid boolean value", text.c_str()));
      }
      const TFieldValue v = value;
      return Set(&v);
    }
    case ftSmallint:
    case ftInteger:
    case ftLargeint: {
      if (text.empty()) return Clear();
      int64_t out = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        throw EDatabaseError(Format("\"%s\" is not a valid integer value", text.c_str()));
      }
      const TFieldValue v = out;
      return Set(&v);
    }
    case ftFloat:
    case ftBCD: {
      if (text.empty()) return Clear();
      double out = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        throw EDatabaseError(Format("\"%s\" is not a valid floating point value", text.c_str()));
      }
      const TFieldValue v = out;
      return Set(&v);
    }
    case ftDate:
    case ftDateTime: {
      if (text.empty()) return Clear();
      int y = 0, m = 0, d = 0;
      TDateTime out = 0;
      if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || !TryEncodeDate(y, m, d, &out)) {
        throw EDatabaseError(Format("\"%s\" is not a valid date", text.c_str()));
      }
      const TFieldValue v = out;
      return Set(&v);
    }
    default: {
      const TFieldValue v = text;
      return Set(&v);
    }
  }
}

void TField::SetAsBoolean(bool value) {
  if (type_ == ftDate || type_ == ftDateTime) ConversionError("Boolean");
  const TFieldValue v =
      (type_ == ftString) ? TFieldValue(std::string(value ? "T" : "F")) : TFieldValue(value);
  Set(&v);
}

void TField::SetAsInteger(int64_t value) {
  const TFieldValue v = value;
  Set(&v);
}

void TField::SetAsFloat(double value) {
  const TFieldValue v = value;
  Set(&v);
}

void TField::SetAsDateTime(TDateTime value) {
  const TFieldValue v = value;
  Set(&v);
}

void TField::Clear() { Set(nullptr); }

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() = default;

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError("Operation cannot be performed on an inactive dataset");
}

void TDataSet::CheckCanModifyOrThrow() const {
  if (!GetCanModify()) throw EDatabaseError("Dataset is read-only.");
}

void TDataSet::SetState(TDataSetState state) {
  if (FState == state) return;
  FState = state;
  Notify(deUpdateState);
}

void TDataSet::Notify(TDataEvent event, TField* field) {
  // Copy: a listener may remove itself.
  const auto listeners = FListeners;
  for (const auto& [id, listener] : listeners) listener(*this, event, field);
}

int TDataSet::AddDataChangeListener(TDataChangeEvent listener) {
  const int id = FNextListener++;
  FListeners.emplace(id, std::move(listener));
  return id;
}

void TDataSet::RemoveDataChangeListener(int id) { FListeners.erase(id); }

void TDataSet::ClearFields() { FFields.clear(); }

void TDataSet::AddField(std::unique_ptr<TField> field) { FFields.push_back(std::move(field)); }

void TDataSet::Open() {
  if (Active()) return;
  try {
    InternalOpen();
  } catch (...) {
    try {
      InternalClose();
    } catch (...) {
    }
    ClearFields();
    FState = dsInactive;
    throw;
  }
  FState = dsBrowse;
  FModified = false;
  FCurrent = 0;
  FBof = FEof = !InternalMove(kMoveFirst);
  FBof = true;
  Notify(deDataSetChange);
}

void TDataSet::Close() {
  if (!Active()) return;
  if (FState == dsEdit || FState == dsInsert) {
    try {
      Cancel();
    } catch (const EDatabaseError&) {
    }
  }
  InternalClose();
  ClearFields();
  FState = dsInactive;
  FCurrent = 0;
  FBof = FEof = true;
  Notify(deDataSetChange);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (FState == dsEdit || FState == dsInsert) {
    if (FModified) {
      Post();
    } else {
      Cancel();
    }
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  const bool found = InternalMove(kMoveFirst);
  FBof = true;
  FEof = !found;
  Notify(deDataSetScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  const bool found = InternalMove(kMoveLast);
  FEof = true;
  FBof = !found;
  Notify(deDataSetScroll);
}

void TDataSet::Next() {
  CheckBrowseMode();
  if (FEof) return;
  if (InternalMove(kMoveNext)) {
    FBof = false;
  } else {
    FEof = true;
  }
  Notify(deDataSetScroll);
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (FBof) return;
  if (InternalMove(kMovePrior)) {
    FEof = false;
  } else {
    FBof = true;
  }
  Notify(deDataSetScroll);
}

void TDataSet::Edit() {
  CheckActive();
  if (FState == dsEdit || FState == dsInsert) return;
  CheckCanModifyOrThrow();
  if (FCurrent == 0) return Append();
  InternalEdit();
  FModified = false;
  SetState(dsEdit);
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModifyOrThrow();
  InternalInitRecord();
  FModified = false;
  SetState(dsInsert);
}

void TDataSet::Insert() { Append(); }

void TDataSet::Post() {
  CheckActive();
  if (FState != dsEdit && FState != dsInsert) return;
  InternalPost();
  FModified = false;
  FBof = FEof = false;
  SetState(dsBrowse);
  Notify(deDataSetChange);
}

void TDataSet::Cancel() {
  CheckActive();
  if (FState != dsEdit && FState != dsInsert) return;
  InternalCancel();
  FModified = false;
  SetState(dsBrowse);
  Notify(deDataSetChange);
}

void TDataSet::Delete() {
  CheckActive();
  if (FState == dsInsert) return Cancel();
  CheckCanModifyOrThrow();
  if (FState == dsEdit) Cancel();
  if (FCurrent == 0) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  InternalDelete();
  // Show the next visible record, or the one before when the last one went.
  if (!InternalMove(kMoveNext)) {
    FEof = true;
    if (!InternalMove(kMovePrior)) {
      FCurrent = 0;
      FBof = true;
    }
  }
  Notify(deDataSetChange);
}

bool TDataSet::Locate(const std::string& key_field, const std::string& value,
                      TLocateOptions options) {
  return Locate(key_field, std::vector<TFieldValue>{value}, options);
}

TField* TDataSet::FindField(const std::string& name) const {
  const std::string wanted = Upper(name);
  for (const auto& field : FFields) {
    if (Upper(field->FieldName()) == wanted) return field.get();
  }
  return nullptr;
}

TField* TDataSet::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  if (field == nullptr) throw EDatabaseError(Format("Field not found : \"%s\"", name.c_str()));
  return field;
}

}  // namespace quillbox::dbf
