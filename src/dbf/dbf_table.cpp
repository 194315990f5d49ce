/*
 * Presents a dBase table file as a dataset: opening it turns the file's field definitions into
 * Field objects, and moving, editing and searching go through one record buffer, record_. current_
 * is the physical number of the record in that buffer, 0 for none, and field_map_ leads from a
 * field's number to its definition in the file. Field access touches the buffer alone; posting and
 * deleting hand it to the file. An edit keeps its locked record's number in editing_rec_no_ until
 * post, cancel or close. Locate uses an index for a single key field that has one, else it scans
 * the records.
 */
#include "dbf/dbf_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits.h>
#include <set>
#include <unistd.h>

#include "dbf/index_file.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

// The working directory, as the system resolves a relative path against it.
std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "/";
  // The closing slash lets a relative path be appended directly. A doubled slash at the root does
  // no harm, as NormalisePath drops empty parts.
  return std::string(buf) + "/";
}

// Collapses "." and ".." so that the path names the file the same way every time.
std::string NormalisePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") {
      // At the root, ".." has nothing to remove and stays at the root. Example: "/data/./x/../y"
      // collects data and x, drops x, adds y and gives "/data/y/". Only the text is worked on; the
      // file system is not asked.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out = "/";
  for (const std::string& part : parts) out += part + "/";
  return out;
}

// Brings values of different types to one text form so that Locate can compare them. A double gets
// six decimals, so 1.5 becomes "1.500000".
std::string ValueText(const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  return std::to_string(std::get<double>(value));
}

}  // namespace

DbfTable::DbfTable() = default;

DbfTable::~DbfTable() {
  // Close has to run here rather than in the base destructor: by then virtual calls no longer
  // reach this class's InternalClose. An exception leaving a destructor would end the program.
  try {
    Close();
  } catch (...) {
    // Closing releases locks and files; a failure here has nowhere to go.
  }
}

// Keeps file_path_ non-empty and ending in a slash. PhysicalFileName relies on both when it looks
// at the first character and appends the table name.
void DbfTable::SetFilePath(const std::string& path) {
  file_path_ = path.empty() ? "./" : path;
  if (file_path_.back() != '/') file_path_ += '/';
}

void DbfTable::SetTableName(const std::string& name) {
  // "sub/orders.dbf" sets the directory to "sub/" and the name to "orders.dbf"; a name without a
  // slash leaves the directory as it was.
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = name.substr(0, slash + 1);
    if (!dir.empty()) SetFilePath(dir);
    table_name_ = name.substr(slash + 1);
  } else {
    table_name_ = name;
  }
}

std::string DbfTable::PhysicalFileName() const {
  const std::string dir = file_path_.front() == '/' ? NormalisePath(file_path_)
                                                    : NormalisePath(WorkingDir() + file_path_);
  return dir + table_name_;
}

void DbfTable::AddIndexDef(const std::string& index_file, const std::string& sort_field,
                           IndexOptions options) {
  index_defs_.push_back({index_file, sort_field, options, false});
}

void DbfTable::InternalOpen() {
  dbf_file_.reset();
  // The file is opened through a local pointer and becomes the member only after Open succeeds, so
  // a failed open leaves dbf_file_ null.
  auto file = std::make_unique<DbfFile>();
  file->SetFileName(PhysicalFileName());
  // Exclusive takes precedence when both exclusive and read-only are set.
  file->SetMode(exclusive_   ? PagedFileMode::ExclusiveOpen
                : read_only_ ? PagedFileMode::ReadOnly
                             : PagedFileMode::ReadWriteOpen);
  file->SetAutoCreate(false);
  file->SetRefuseMissingRecords(refuse_missing_records_);
  file->Open();
  dbf_file_ = std::move(file);
  table_level_ = dbf_file_->TableLevel();
  language_id_ = dbf_file_->LanguageDriver();

  ClearFields();
  field_map_.clear();
  std::set<std::string> taken;
  int field_no = 0;
  for (const FieldDef& def : dbf_file_->FieldDefinitions()) {
    // System fields get neither a Field nor a number. field_no advances only for the fields that
    // are added, which keeps FieldNo equal to the index in field_map_.
    if (def.is_system_field_) continue;
    std::string name = def.field_name_;
    // Field names must differ without regard to case. Three fields called NAME become NAME, NAME2
    // and NAME3, as the suffix is put on the original name each time.
    for (int suffix = 2; taken.count(Upper(name)) != 0; ++suffix) {
      name = def.field_name_ + std::to_string(suffix);
    }
    taken.insert(Upper(name));
    const int size = (def.field_type_ == FieldType::String || def.field_type_ == FieldType::Bytes)
                         ? def.size_
                         : 0;
    AddField(
        std::make_unique<Field>(this, field_no++, name, def.field_type_, size, def.precision_));
    // These pointers refer to definitions held by the table file, so field_map_ must not be used
    // after dbf_file_ is gone; InternalClose drops both together.
    field_map_.push_back(&def);
  }
  if (IndexFile* mdx = dbf_file_->MdxFile()) {
    for (const std::string& tag : mdx->GetIndexNames()) {
      // Only the definition's name is upper-cased here, so the test relies on the tags arriving in
      // upper case.
      const bool known = std::any_of(index_defs_.begin(), index_defs_.end(),
                                     [&](const auto& d) { return Upper(d.index_file_) == tag; });
      if (!known) {
        IndexDef def;
        mdx->GetIndexInfo(tag, &def);
        // Marks a definition found in the index file rather than set by the program. The loop
        // below leaves it alone, and InternalClose removes it.
        def.temporary_ = true;
        index_defs_.push_back(def);
      }
    }
  }
  translation_mode_ = TranslationModeFor(dbf_file_->UseCodePage());
  for (const IndexDef& def : index_defs_) {
    if (def.temporary_) continue;
    dbf_file_->OpenIndex(def.index_file_, def.sort_field_, false, def.options_);
  }
  record_.assign(dbf_file_->RecordBufferSize(), 0);
  editing_rec_no_ = -1;
}

void DbfTable::InternalClose() {
  // Without this, tags read from this file would still be listed when the table is opened again,
  // perhaps on another file.
  index_defs_.erase(std::remove_if(index_defs_.begin(), index_defs_.end(),
                                   [](const IndexDef& d) { return d.temporary_; }),
                    index_defs_.end());
  if (dbf_file_) {
    // An unfinished edit must be cancelled while the file is still open, as it holds a record
    // lock.
    if (editing_rec_no_ > 0) dbf_file_->CancelRecord(static_cast<uint32_t>(editing_rec_no_));
    dbf_file_->Close();
  }
  editing_rec_no_ = -1;
  dbf_file_.reset();
  field_map_.clear();
  record_.clear();
}

// The first byte of a record is its deletion flag, '*' for a deleted record.
bool DbfTable::Acceptable(const uint8_t* record) const { return show_deleted_ || record[0] != '*'; }

// The first visible record from start on, stepping by step; 0 when none.
uint32_t DbfTable::FindVisible(uint32_t start, int step) {
  std::vector<uint8_t> buffer(dbf_file_->RecordBufferSize());
  const uint32_t count = dbf_file_->GetRecordCount();
  // A signed 64-bit counter can step below 1 or past the last record without wrapping, which is
  // what ends the loop.
  int64_t n = start;
  // With 50 records, Move::Last passes UINT32_MAX and starts at 50. Next from record 50 starts at
  // 51, so the loop does not run and the result is 0.
  if (n > count) n = step > 0 ? int64_t{count} + 1 : count;
  for (; n >= 1 && n <= count; n += step) {
    if (dbf_file_->ReadRecordAt(static_cast<uint32_t>(n), buffer.data()) &&
        Acceptable(buffer.data())) {
      return static_cast<uint32_t>(n);
    }
  }
  return 0;
}

bool DbfTable::LoadRecord(uint32_t rec_no) {
  // Reads into a separate buffer, so a failed read leaves both record_ and current_ unchanged.
  // Deleted records are not filtered here; callers choose the number.
  std::vector<uint8_t> buffer(dbf_file_->RecordBufferSize());
  if (!dbf_file_->ReadRecordAt(rec_no, buffer.data())) return false;
  record_ = std::move(buffer);
  current_ = rec_no;
  return true;
}

bool DbfTable::InternalMove(Move how) {
  uint32_t target = 0;
  switch (how) {
    case Move::First:
      target = FindVisible(1, +1);
      break;
    case Move::Last:
      target = FindVisible(UINT32_MAX, -1);
      break;
    case Move::Next:
      // With no current record, current_ is 0 and the search starts at record 1.
      target = FindVisible(current_ + 1, +1);
      break;
    case Move::Prior:
      // The test also keeps 0 - 1 from wrapping to UINT32_MAX, which would make Prior start at the
      // last record.
      target = current_ > 1 ? FindVisible(current_ - 1, -1) : 0;
      break;
  }
  if (target == 0) {
    // When First or Last finds nothing, no record is visible and the buffer is blanked. A failed
    // Next or Prior instead stays on the current record and reads it afresh.
    if (how == Move::First || how == Move::Last) {
      current_ = 0;
      dbf_file_->InitRecord(record_.data());
    } else if (current_ != 0) {
      LoadRecord(current_);
    }
    return false;
  }
  return LoadRecord(target);
}

size_t DbfTable::ReconcileIndexes() {
  CheckActive();
  return dbf_file_->ReconcileIndexes();
}

void DbfTable::CheckIndexes() {
  CheckActive();
  dbf_file_->CheckIndexes();
}

int DbfTable::RecNo() const {
  CheckActive();
  return static_cast<int>(current_);
}

void DbfTable::SetRecNo(int rec_no) {
  CheckBrowseMode();
  // A number below 1, a record that cannot be read or a hidden deleted record is ignored without
  // an error, and the position stays as it was.
  if (rec_no < 1) return;
  std::vector<uint8_t> buffer(dbf_file_->RecordBufferSize());
  if (!dbf_file_->ReadRecordAt(static_cast<uint32_t>(rec_no), buffer.data()) ||
      !Acceptable(buffer.data())) {
    return;
  }
  record_ = std::move(buffer);
  current_ = static_cast<uint32_t>(rec_no);
  bof_ = eof_ = false;
  Notify(DataEvent::DataSetScroll);
}

int DbfTable::RecordCount() {
  CheckActive();
  return static_cast<int>(dbf_file_->GetRecordCount());
}

void DbfTable::InternalInitRecord() {
  // Remembers the position so that InternalCancel can return to it when the new record is given
  // up.
  saved_current_ = current_;
  dbf_file_->InitRecord(record_.data());
}

void DbfTable::InternalEdit() {
  const uint32_t n = current_;
  dbf_file_->LockRecord(n, record_.data());
  // Set only after the lock is obtained, so a refused lock leaves no edit for InternalCancel or
  // InternalClose to undo.
  editing_rec_no_ = n;
}

void DbfTable::InternalPost() {
  if (state_ == DataSetState::Edit) {
    // If this throws, editing_rec_no_ keeps its number, and a later cancel or close can still
    // release the record.
    dbf_file_->UnlockRecord(static_cast<uint32_t>(editing_rec_no_), record_.data());
    editing_rec_no_ = -1;
  } else {
    const uint32_t n = dbf_file_->Insert(record_.data());
    current_ = n;
  }
}

void DbfTable::InternalCancel() {
  if (state_ == DataSetState::Edit && editing_rec_no_ > 0) {
    dbf_file_->CancelRecord(static_cast<uint32_t>(editing_rec_no_));
    editing_rec_no_ = -1;
  }
  if (state_ == DataSetState::Insert) current_ = saved_current_;
  // Reading the record again discards the changes made in the buffer.
  if (current_ == 0 || !LoadRecord(current_)) dbf_file_->InitRecord(record_.data());
}

void DbfTable::InternalDelete() {
  const uint32_t n = current_;
  dbf_file_->LockRecord(n, record_.data());
  editing_rec_no_ = n;
  state_ = DataSetState::Edit;
  record_[0] = '*';
  try {
    // Writes the flag, then takes the keys out of the indexes.
    dbf_file_->UnlockRecord(n, record_.data());
  } catch (...) {
    // The failed deletion is undone in the buffer too: the lock is cancelled and the record read
    // back, so the '*' set above does not linger. The caller still gets the exception.
    dbf_file_->CancelRecord(n);
    editing_rec_no_ = -1;
    state_ = DataSetState::Browse;
    LoadRecord(n);
    throw;
  }
  editing_rec_no_ = -1;
  state_ = DataSetState::Browse;
}

bool DbfTable::GetFieldData(const Field& field, FieldValue* value) const {
  const FieldDef& def = *field_map_[static_cast<size_t>(field.FieldNo())];
  // The state matters: a new record in an empty table has current_ 0, yet its fields must be
  // readable from the buffer.
  if (current_ == 0 && state_ == DataSetState::Browse) return false;
  return dbf::GetFieldData(def, field.DataType(), record_.data(), value);
}

void DbfTable::SetFieldData(const Field& field, const FieldValue* value) {
  const FieldDef& def = *field_map_[static_cast<size_t>(field.FieldNo())];
  dbf::SetFieldData(def, field.DataType(), record_.data(), value);
}

bool DbfTable::GetCanModify() const {
  return dbf_file_ && !read_only_ && translation_mode_ == TranslationMode::NoneNeeded &&
         !dbf_file_->ReadOnlyStream();
}

bool DbfTable::Locate(const std::string& key_fields, const std::vector<FieldValue>& values,
                      LocateOptions options) {
  CheckActive();
  if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
    throw DatabaseError(
        Format("Dataset \"%s\" is being edited: post or cancel before Locate.", name_.c_str()));
  }
  locate_rec_no_ = 0;
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t semi = key_fields.find(';', start);
    fields.push_back(
        Trim(key_fields.substr(start, semi == std::string::npos ? semi : semi - start)));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (values.size() != fields.size()) {
    throw DatabaseError("Locate: the number of values does not match the key fields.");
  }
  // Looks the names up before searching, so that an unknown field is reported even when the table
  // has no records.
  for (const std::string& name : fields) FieldByName(name);

  bool found = false;
  uint32_t rec_no = 0;
  const std::string wanted = Upper(Trim(key_fields));
  const IndexDef* def = nullptr;
  for (const IndexDef& d : index_defs_) {
    if (Upper(Trim(d.sort_field_)) == wanted) {
      def = &d;
      break;
    }
  }
  IndexFile* index = def ? dbf_file_->GetIndexByName(def->index_file_) : nullptr;
  if (index != nullptr && fields.size() == 1) {
    found = LocateRecordIndex(*index, def->index_file_, values[0], options, &rec_no);
  } else {
    found = LocateRecordLinear(fields, values, options, &rec_no);
  }
  if (!found || !LoadRecord(rec_no)) return false;
  locate_rec_no_ = rec_no;
  bof_ = eof_ = false;
  Notify(DataEvent::DataSetScroll);
  return true;
}

bool DbfTable::LocateRecordIndex(IndexFile& index, const std::string& tag, const FieldValue& value,
                                 LocateOptions options, uint32_t* found) {
  const std::string previous = index.IndexName();
  index.SetIndexName(tag);
  // Puts the earlier index back on each way out, exceptions included. It holds a reference to
  // previous, which therefore has to be declared first.
  struct Restore {
    IndexFile& index;
    const std::string& name;
    ~Restore() {
      if (!name.empty()) index.SetIndexName(name);
    }
  } restore{index, previous};
  if (index.KeyType() != 'C') return false;

  // The search key is filled with blanks to the full key length: "SMITH" in a key of 10 gets five
  // blanks. Longer text is cut.
  std::vector<uint8_t> key(static_cast<size_t>(index.KeyLength()), ' ');
  const std::string text = ValueText(value);
  std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
  const bool partial = (options & LocateOption::PartialKey) != 0;
  if (!index.SearchKey(key.data(), partial ? SearchKeyType::GreaterEqual : SearchKeyType::Equal))
    return false;

  std::vector<uint8_t> record(dbf_file_->RecordBufferSize());
  // Each step moves to another entry; more steps than records means a damaged index.
  // An entry counts only when its record still carries the entry's key: a change cut
  // short may leave an entry naming a record that now holds another key, or none.
  uint64_t steps = 0;
  const uint64_t limit = uint64_t{dbf_file_->GetRecordCount()} + 1;
  for (;;) {
    const uint32_t rec_no = index.PhysicalRecNo();
    if (dbf_file_->ReadRecordAt(rec_no, record.data()) && Acceptable(record.data()) &&
        index.MatchKey(index.ExtractKey(record.data()).data()) == 0) {
      break;
    }
    if (++steps > limit || !index.Next()) return false;
  }
  // The first entry was matched by SearchKey itself. After stepping past stale entries, an exact
  // search must check that it has not run on into a different key.
  if (!partial && steps > 0 && index.MatchKey(key.data()) != 0) return false;
  *found = index.PhysicalRecNo();
  return true;
}

bool DbfTable::LocateRecordLinear(const std::vector<std::string>& fields,
                                  const std::vector<FieldValue>& values, LocateOptions options,
                                  uint32_t* found) {
  const bool insensitive = (options & LocateOption::CaseInsensitive) != 0;
  const bool partial = (options & LocateOption::PartialKey) != 0;
  std::vector<uint8_t> record(dbf_file_->RecordBufferSize());
  const uint32_t count = dbf_file_->GetRecordCount();
  // Goes through the records in physical order, so the lowest-numbered match wins.
  for (uint32_t n = 1; n <= count; ++n) {
    if (!dbf_file_->ReadRecordAt(n, record.data()) || !Acceptable(record.data())) continue;
    bool match = true;
    for (size_t i = 0; i < fields.size() && match; ++i) {
      const Field* field = FieldByName(fields[i]);
      const FieldDef& def = *field_map_[static_cast<size_t>(field->FieldNo())];
      FieldValue stored;
      const bool present = dbf::GetFieldData(def, field->DataType(), record.data(), &stored);
      if (field->DataType() == FieldType::String) {
        std::string text = present ? std::get<std::string>(stored) : std::string();
        // For a text of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // text is erased. An empty field thus equals an empty search value.
        text.erase(text.find_last_not_of(' ') + 1);
        std::string want = ValueText(values[i]);
        if (insensitive) {
          text = Upper(text);
          want = Upper(want);
        }
        const bool last = i + 1 == fields.size();
        // Only the last key field may match by its beginning: "Smi" finds "Smith", while the
        // fields before it must be equal in full.
        match = (partial && last) ? text.compare(0, want.size(), want) == 0 : text == want;
      } else {
        match = present && ValueText(stored) == ValueText(values[i]);
      }
    }
    if (match) {
      *found = n;
      return true;
    }
  }
  return false;
}

}  // namespace quillbox::dbf
