/*
 * Supplies the storage side of the dataset over a dBase table file: opening, moving, editing,
 * deleting and searching. Opening builds the field objects together with a parallel map to the
 * file's field definitions. Moves and searches first look for a visible record in a scratch
 * buffer, then load it into FRecord and its number into FCurrent. Field reads and writes work on
 * FRecord, and posting hands that buffer to the table file. FEditingRecNo remembers a held record
 * lock, so that posting, cancelling and closing know which record to release.
 */
#include "dbf/dbf.h"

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

// Gives the directory with its trailing slash: "/usr/bin/tool" yields "/usr/bin/". readlink does
// not terminate the buffer, so the string is built from the returned length. When the link cannot
// be read the root directory is used.
std::string ExecutableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Collapses "." and ".." so that the path names the file the same way every time.
std::string NormalisePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // Works on the text alone, so symbolic links are not resolved. "/opt/app/../data/." becomes
    // "/opt/data/", and a ".." at the root is dropped.
    if (part == "..") {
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

// The common text form in which Locate compares values. A double gets six decimals, so 2.5 becomes
// "2.500000" and differences beyond the sixth decimal vanish. A value holding none of the four
// types makes std::get throw.
std::string ValueText(const TFieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  return std::to_string(std::get<double>(value));
}

}  // namespace

TDbf::TDbf() = default;

TDbf::~TDbf() {
  // Must happen here and not in the base destructor, where the overridden InternalClose can no
  // longer be reached.
  try {
    Close();
  } catch (...) {
    // Closing releases locks and files; a failure here has nowhere to go.
  }
}

// Keeps FFilePath non-empty and ending in a slash; PhysicalFileName relies on both when it looks
// at the first character and appends the table name.
void TDbf::SetFilePath(const std::string& path) {
  FFilePath = path.empty() ? "./" : path;
  if (FFilePath.back() != '/') FFilePath += '/';
}

// "data/items.dbf" sets the path to "data/" and the table name to "items.dbf"; a name without a
// slash leaves the path as it was.
void TDbf::SetTableName(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = name.substr(0, slash + 1);
    if (!dir.empty()) SetFilePath(dir);
    FTableName = name.substr(slash + 1);
  } else {
    FTableName = name;
  }
}

std::string TDbf::PhysicalFileName() const {
  const std::string dir = FFilePath.front() == '/' ? NormalisePath(FFilePath)
                                                   : NormalisePath(ExecutableDir() + FFilePath);
  return dir + FTableName;
}

// Takes effect at the next open. The definition is not temporary, so it survives closing.
void TDbf::AddIndexDef(const std::string& index_file, const std::string& sort_field,
                       TIndexOptions options) {
  FIndexDefs.push_back({index_file, sort_field, options, false});
}

void TDbf::InternalOpen() {
  FDbfFile.reset();
  auto file = std::make_unique<TDbfFile>();
  file->SetFileName(PhysicalFileName());
  file->SetMode(FExclusive ? pfExclusiveOpen : FReadOnly ? pfReadOnly : pfReadWriteOpen);
  file->SetAutoCreate(false);
  file->Open();
  // The member is set after Open has succeeded, so a file that fails to open leaves FDbfFile null.
  FDbfFile = std::move(file);
  FTableLevel = FDbfFile->TableLevel();
  FLanguageID = FDbfFile->LanguageDriver();

  ClearFields();
  FFieldMap.clear();
  std::set<std::string> taken;
  int field_no = 0;
  for (const TDbfFieldDef& def : FDbfFile->FieldDefs()) {
    // System fields get no number, which keeps field numbers equal to positions in FFieldMap.
    if (def.IsSystemField) continue;
    std::string name = def.FieldName;
    // Field names are made unique without regard to case: a second NAME becomes NAME2, a third
    // NAME3.
    for (int suffix = 2; taken.count(Upper(name)) != 0; ++suffix) {
      name = def.FieldName + std::to_string(suffix);
    }
    taken.insert(Upper(name));
    const int size = (def.FieldType == ftString || def.FieldType == ftBytes) ? def.Size : 0;
    AddField(std::make_unique<TField>(this, field_no++, name, def.FieldType, size, def.Precision));
    FFieldMap.push_back(&def);
  }
  // Tags already in the production index are listed as temporary definitions, so Locate can find
  // them by sort field. They are dropped again at close and skipped by the OpenIndex loop below.
  if (TIndexFile* mdx = FDbfFile->MdxFile()) {
    for (const std::string& tag : mdx->GetIndexNames()) {
      const bool known = std::any_of(FIndexDefs.begin(), FIndexDefs.end(),
                                     [&](const auto& d) { return Upper(d.IndexFile) == tag; });
      if (!known) {
        TDbfIndexDef def;
        mdx->GetIndexInfo(tag, &def);
        def.Temporary = true;
        FIndexDefs.push_back(def);
      }
    }
  }
  FTranslationMode = TranslationModeFor(FDbfFile->UseCodePage());
  for (const TDbfIndexDef& def : FIndexDefs) {
    if (def.Temporary) continue;
    FDbfFile->OpenIndex(def.IndexFile, def.SortField, false, def.Options);
  }
  FRecord.assign(FDbfFile->RecordBufferSize(), 0);
  FEditingRecNo = -1;
}

void TDbf::InternalClose() {
  FIndexDefs.erase(std::remove_if(FIndexDefs.begin(), FIndexDefs.end(),
                                  [](const TDbfIndexDef& d) { return d.Temporary; }),
                   FIndexDefs.end());
  if (FDbfFile) {
    // The lock has to be given up while the file is still open.
    if (FEditingRecNo > 0) FDbfFile->CancelRecord(static_cast<uint32_t>(FEditingRecNo));
    FDbfFile->Close();
  }
  FEditingRecNo = -1;
  FDbfFile.reset();
  // These pointers lead into the table file object's definitions and must not outlive it.
  FFieldMap.clear();
  FRecord.clear();
}

bool TDbf::Acceptable(const uint8_t* record) const { return FShowDeleted || record[0] != '*'; }

// The first visible record from start on, stepping by step; 0 when none.
uint32_t TDbf::FindVisible(uint32_t start, int step) {
  std::vector<uint8_t> buffer(FDbfFile->RecordBufferSize());
  const uint32_t count = FDbfFile->GetRecordCount();
  int64_t n = start;
  // Starts beyond the end are brought into range: with 5 records, UINT32_MAX becomes 5 going
  // backwards and 6 going forwards, which ends the loop at once. The signed 64-bit counter can
  // reach 0 or count + 1 without wrapping.
  if (n > count) n = step > 0 ? int64_t{count} + 1 : count;
  for (; n >= 1 && n <= count; n += step) {
    if (FDbfFile->ReadRecordAt(static_cast<uint32_t>(n), buffer.data()) &&
        Acceptable(buffer.data())) {
      return static_cast<uint32_t>(n);
    }
  }
  return 0;
}

// Reads into a separate buffer, so a failed read leaves both FRecord and FCurrent untouched.
bool TDbf::LoadRecord(uint32_t rec_no) {
  std::vector<uint8_t> buffer(FDbfFile->RecordBufferSize());
  if (!FDbfFile->ReadRecordAt(rec_no, buffer.data())) return false;
  FRecord = std::move(buffer);
  FCurrent = rec_no;
  return true;
}

bool TDbf::InternalMove(int how) {
  uint32_t target = 0;
  switch (how) {
    case kMoveFirst:
      target = FindVisible(1, +1);
      break;
    case kMoveLast:
      target = FindVisible(UINT32_MAX, -1);
      break;
    case kMoveNext:
      target = FindVisible(FCurrent + 1, +1);
      break;
    case kMovePrior:
      target = FCurrent > 1 ? FindVisible(FCurrent - 1, -1) : 0;
      break;
  }
  if (target == 0) {
    // With no visible record at all, the dataset has no current record and shows a blank one. A
    // failed single step stays where it is but rereads the record from the file.
    if (how == kMoveFirst || how == kMoveLast) {
      FCurrent = 0;
      FDbfFile->InitRecord(FRecord.data());
    } else if (FCurrent != 0) {
      LoadRecord(FCurrent);
    }
    return false;
  }
  return LoadRecord(target);
}

int TDbf::RecNo() const {
  CheckActive();
  return static_cast<int>(FCurrent);
}

// A number below 1, an unreadable record or a hidden deleted one is ignored silently: position,
// flags and listeners are left alone.
void TDbf::SetRecNo(int rec_no) {
  CheckBrowseMode();
  if (rec_no < 1) return;
  std::vector<uint8_t> buffer(FDbfFile->RecordBufferSize());
  if (!FDbfFile->ReadRecordAt(static_cast<uint32_t>(rec_no), buffer.data()) ||
      !Acceptable(buffer.data())) {
    return;
  }
  FRecord = std::move(buffer);
  FCurrent = static_cast<uint32_t>(rec_no);
  FBof = FEof = false;
  Notify(deDataSetScroll);
}

int TDbf::RecordCount() {
  CheckActive();
  return static_cast<int>(FDbfFile->GetRecordCount());
}

void TDbf::InternalInitRecord() {
  // Remembered so that cancelling the insert can return to this record.
  FSavedCurrent = FCurrent;
  FDbfFile->InitRecord(FRecord.data());
}

void TDbf::InternalEdit() {
  const uint32_t n = FCurrent;
  FDbfFile->LockRecord(n, FRecord.data());
  // Set after the lock is obtained; if LockRecord throws, no record is marked as held.
  FEditingRecNo = n;
}

void TDbf::InternalPost() {
  if (FState == dsEdit) {
    // If this throws, FEditingRecNo still names the record, so a later cancel can release it.
    FDbfFile->UnlockRecord(static_cast<uint32_t>(FEditingRecNo), FRecord.data());
    FEditingRecNo = -1;
  } else {
    const uint32_t n = FDbfFile->Insert(FRecord.data());
    FCurrent = n;
  }
}

void TDbf::InternalCancel() {
  if (FState == dsEdit && FEditingRecNo > 0) {
    FDbfFile->CancelRecord(static_cast<uint32_t>(FEditingRecNo));
    FEditingRecNo = -1;
  }
  if (FState == dsInsert) FCurrent = FSavedCurrent;
  // Rereading discards the changes made in the buffer; without a readable current record the
  // buffer is blanked.
  if (FCurrent == 0 || !LoadRecord(FCurrent)) FDbfFile->InitRecord(FRecord.data());
}

// Marks the record with '*' under a lock, tells the file so through RecordDeleted, then releases
// it with the changed buffer. The lock is taken outside the try block, since there is nothing to
// undo if it fails.
void TDbf::InternalDelete() {
  const uint32_t n = FCurrent;
  FDbfFile->LockRecord(n, FRecord.data());
  FEditingRecNo = n;
  FState = dsEdit;
  FRecord[0] = '*';
  try {
    FDbfFile->RecordDeleted(n, FRecord.data());
    FDbfFile->UnlockRecord(n, FRecord.data());
  } catch (...) {
    FRecord[0] = ' ';
    try {
      // An EDbfError raised while undoing is swallowed, so the caller sees the exception that made
      // the deletion fail.
      FDbfFile->RecordRecalled(n, FRecord.data());
    } catch (const EDbfError&) {
    }
    FDbfFile->CancelRecord(n);
    FEditingRecNo = -1;
    FState = dsBrowse;
    LoadRecord(n);
    throw;
  }
  FEditingRecNo = -1;
  FState = dsBrowse;
}

bool TDbf::GetFieldData(const TField& field, TFieldValue* value) const {
  const TDbfFieldDef& def = *FFieldMap[static_cast<size_t>(field.FieldNo())];
  // Without a current record, fields read as null while browsing. During an insert FCurrent may
  // also be 0, but the buffer then holds the new record.
  if (FCurrent == 0 && FState == dsBrowse) return false;
  return dbf::GetFieldData(def, field.DataType(), FRecord.data(), value);
}

void TDbf::SetFieldData(const TField& field, const TFieldValue* value) {
  const TDbfFieldDef& def = *FFieldMap[static_cast<size_t>(field.FieldNo())];
  dbf::SetFieldData(def, field.DataType(), FRecord.data(), value);
}

bool TDbf::GetCanModify() const {
  // A table whose code page calls for any translation cannot be modified.
  return FDbfFile && !FReadOnly && FTranslationMode == tmNoneNeeded && !FDbfFile->ReadOnlyStream();
}

bool TDbf::Locate(const std::string& key_fields, const std::vector<TFieldValue>& values,
                  TLocateOptions options) {
  CheckActive();
  if (FState == dsEdit || FState == dsInsert) {
    throw EDatabaseError(
        Format("Dataset \"%s\" is being edited: post or cancel before Locate.", FName.c_str()));
  }
  FLocateRecNo = 0;
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t semi = key_fields.find(';', start);
    fields.push_back(
        Trim(key_fields.substr(start, semi == std::string::npos ? semi : semi - start)));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (values.size() != fields.size()) {
    throw EDatabaseError("Locate: the number of values does not match the key fields.");
  }
  // The result is unused; the lookup rejects an unknown field name before any record is read.
  for (const std::string& name : fields) FieldByName(name);

  bool found = false;
  uint32_t rec_no = 0;
  const std::string wanted = Upper(Trim(key_fields));
  const TDbfIndexDef* def = nullptr;
  for (const TDbfIndexDef& d : FIndexDefs) {
    if (Upper(Trim(d.SortField)) == wanted) {
      def = &d;
      break;
    }
  }
  TIndexFile* index = def ? FDbfFile->GetIndexByName(def->IndexFile) : nullptr;
  // The index serves single-field searches; several fields are compared record by record.
  if (index != nullptr && fields.size() == 1) {
    found = LocateRecordIndex(*index, def->IndexFile, values[0], options, &rec_no);
  } else {
    found = LocateRecordLinear(fields, values, options, &rec_no);
  }
  if (!found || !LoadRecord(rec_no)) return false;
  FLocateRecNo = rec_no;
  FBof = FEof = false;
  Notify(deDataSetScroll);
  return true;
}

bool TDbf::LocateRecordIndex(TIndexFile& index, const std::string& tag, const TFieldValue& value,
                             TLocateOptions options, uint32_t* found) {
  // Declared before the guard, which keeps a reference to it and selects this index again on every
  // way out.
  const std::string previous = index.IndexName();
  index.SetIndexName(tag);
  struct Restore {
    TIndexFile& index;
    const std::string& name;
    ~Restore() {
      if (!name.empty()) index.SetIndexName(name);
    }
  } restore{index, previous};
  if (index.KeyType() != 'C') return false;

  // Keys are padded with blanks: with a key length of 6, "ABC" is searched as "ABC" and three
  // blanks.
  std::vector<uint8_t> key(static_cast<size_t>(index.KeyLength()), ' ');
  const std::string text = ValueText(value);
  std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
  const bool partial = (options & loPartialKey) != 0;
  if (!index.SearchKey(key.data(), partial ? stGreaterEqual : stEqual)) return false;

  std::vector<uint8_t> record(FDbfFile->RecordBufferSize());
  // Each step moves to another entry; more steps than records means a damaged index.
  uint64_t steps = 0;
  const uint64_t limit = uint64_t{FDbfFile->GetRecordCount()} + 1;
  for (;;) {
    const uint32_t rec_no = index.PhysicalRecNo();
    if (FDbfFile->ReadRecordAt(rec_no, record.data()) && Acceptable(record.data())) break;
    if (++steps > limit || !index.Next()) return false;
  }
  // Skipping hidden records may have moved on to a different key, so an exact search checks again;
  // with no steps taken, SearchKey has already matched.
  if (!partial && steps > 0 && index.MatchKey(key.data()) != 0) return false;
  *found = index.PhysicalRecNo();
  return true;
}

bool TDbf::LocateRecordLinear(const std::vector<std::string>& fields,
                              const std::vector<TFieldValue>& values, TLocateOptions options,
                              uint32_t* found) {
  const bool insensitive = (options & loCaseInsensitive) != 0;
  const bool partial = (options & loPartialKey) != 0;
  std::vector<uint8_t> record(FDbfFile->RecordBufferSize());
  const uint32_t count = FDbfFile->GetRecordCount();
  for (uint32_t n = 1; n <= count; ++n) {
    if (!FDbfFile->ReadRecordAt(n, record.data()) || !Acceptable(record.data())) continue;
    bool match = true;
    for (size_t i = 0; i < fields.size() && match; ++i) {
      const TField* field = FieldByName(fields[i]);
      const TDbfFieldDef& def = *FFieldMap[static_cast<size_t>(field->FieldNo())];
      TFieldValue stored;
      const bool present = dbf::GetFieldData(def, field->DataType(), record.data(), &stored);
      if (field->DataType() == ftString) {
        // A null text field counts as empty, so searching for "" finds it. Fields of other types
        // never match when null.
        std::string text = present ? std::get<std::string>(stored) : std::string();
        // For an all-blank text the search gives npos, and npos + 1 wraps to 0, which erases
        // everything.
        text.erase(text.find_last_not_of(' ') + 1);
        std::string want = ValueText(values[i]);
        if (insensitive) {
          text = Upper(text);
          want = Upper(want);
        }
        const bool last = i + 1 == fields.size();
        // Partial matching applies to the last key field alone: "SMI" finds "SMITH" there, while
        // earlier fields must match in full.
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
