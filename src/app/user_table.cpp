#include "app/user_table.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iconv.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

#include "app/config.h"
#include "app/user_rules.h"
#include "app/user_table_schema.h"
#include "dbf/collation.h"
#include "dbf/dbf_error.h"
#include "dbf/dbf_file.h"
#include "dbf/dbf_table.h"
#include "dbf/index_file.h"

namespace quillbox::app {

namespace {

// The type letters a user record's fields may have: text fields are character fields
// (the id may be numeric), rights are logical or character fields.
struct RequiredField {
  const char* name;
  const char* letters;
};

void CheckUserFields(const dbf::DbfFile& file) {
  std::vector<RequiredField> required = {{kIdField, "CN"},
                                         {kUserNameField, "C"},
                                         {kPasswordField, "C"},
                                         {kFullNameField, "C"},
                                         {kHomeDirField, "C"}};
  for (Right right : kRights) required.push_back({RightField(right), "LC"});
  for (const RequiredField& want : required) {
    const dbf::FieldDef* field = file.GetFieldInfo(want.name);
    if (field == nullptr) {
      throw dbf::DbfError(dbf::Format("The user table \"%s\" has no field %s.",
                                      file.FileName().c_str(), want.name));
    }
    if (std::string(want.letters).find(field->native_field_type_) == std::string::npos) {
      throw dbf::DbfError(
          dbf::Format("Field %s of the user table \"%s\" is of type %c; it must be of type %s.",
                      want.name, file.FileName().c_str(), field->native_field_type_, want.letters));
    }
  }
}

// `text` converted by iconv, or nullopt when some of it cannot be.
std::optional<std::string> Convert(const std::string& text, const char* from, const char* to) {
  const iconv_t raw = ::iconv_open(to, from);
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::unique_ptr<void, int (*)(iconv_t)> converter(raw, ::iconv_close);
  std::string in = text;
  std::string out(text.size() * 4 + 16, '\0');
  char* in_at = in.data();
  size_t in_left = in.size();
  char* out_at = out.data();
  size_t out_left = out.size();
  if (::iconv(raw, &in_at, &in_left, &out_at, &out_left) == static_cast<size_t>(-1) ||
      ::iconv(raw, nullptr, nullptr, &out_at, &out_left) == static_cast<size_t>(-1)) {
    return std::nullopt;
  }
  out.resize(out.size() - out_left);
  return out;
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

std::string TrimmedBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> ToTableText(const std::string& text, int code_page) {
  if (!Convert(text, "UTF-8", "UTF-32LE")) return text;
  return Convert(text, "UTF-8", ("CP" + std::to_string(code_page)).c_str());
}

std::string FromTableText(const std::string& text, int code_page) {
  return Convert(text, ("CP" + std::to_string(code_page)).c_str(), "UTF-8").value_or(text);
}

void OpenUserTable(dbf::DbfTable& table, const std::string& dir) {
  ConfigureUserTable(table, dir);
  table.Open();
  try {
    table.File()->CheckLayout();
    CheckUserFields(*table.File());
    // A table that cannot be changed cannot be mended either, but a misleading index
    // is refused all the same rather than searched.
    if (table.CanModify())
      table.ReconcileIndexes();
    else
      table.CheckIndexes();
  } catch (...) {
    table.Close();
    throw;
  }
}

UserTable::UserTable(std::string dir)
    : dir_(std::move(dir)),
      window_cursor_(std::make_unique<dbf::DbfTable>()),
      server_cursor_(std::make_unique<dbf::DbfTable>()) {
  window_cursor_->SetName("user_table");
}

UserTable::~UserTable() = default;

void UserTable::Open() {
  std::scoped_lock lock(mutex_);
  for (dbf::DbfTable* table : {window_cursor_.get(), server_cursor_.get()}) {
    if (table->Active()) table->Close();
    OpenUserTable(*table, dir_);
  }
  password_width_ = static_cast<size_t>(server_cursor_->FieldByName(kPasswordField)->Size());
  file_name_ = window_cursor_->PhysicalFileName();
  known_file_.reset();
}

std::optional<UserTable::FileStamp> UserTable::Stamp() const {
  struct stat info {};
  if (file_name_.empty() || ::stat(file_name_.c_str(), &info) != 0) return std::nullopt;
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return FileStamp{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                   static_cast<int64_t>(info.st_size), nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

bool UserTable::MayHoldOthersChanges() {
  std::scoped_lock lock(mutex_);
  return !KnowsFile();
}

UserTableContents UserTable::ReadAll() {
  std::scoped_lock lock(mutex_);
  dbf::DbfTable& cursor = *window_cursor_;
  if (!cursor.Active()) throw UserTableError();
  UserTableContents contents;
  for (const auto& field : cursor.Fields()) {
    contents.field_names.push_back(field->FieldName());
    contents.text_widths.push_back(field->DataType() == dbf::FieldType::String ? field->Size()
                                                                               : -1);
  }
  contents.code_page = cursor.File()->UseCodePage();
  contents.can_modify = cursor.CanModify();
  const std::optional<FileStamp> before = Stamp();
  known_file_.reset();
  for (cursor.First(); !cursor.Eof(); cursor.Next()) {
    UserRow row{static_cast<uint32_t>(cursor.RecNo()), {}};
    for (const auto& field : cursor.Fields()) row.values.push_back(field->AsString());
    contents.rows.push_back(std::move(row));
  }
  // A write during the reading may be half in what was read.
  if (before && Stamp() == before) known_file_ = before;
  return contents;
}

bool UserTable::MoveWindowCursor(uint32_t rec_no) {
  dbf::DbfTable& cursor = *window_cursor_;
  // SetRecNo stays put on a deleted record: start from a record known to be visible.
  cursor.First();
  if (cursor.Eof()) return false;
  cursor.SetRecNo(static_cast<int>(rec_no));
  return cursor.RecNo() == static_cast<int>(rec_no);
}

std::map<std::string, std::string> UserTable::ByFieldName(
    uint32_t rec_no, const std::map<int, std::string>& changes) {
  std::map<std::string, std::string> values;
  std::scoped_lock lock(mutex_);
  if (!window_cursor_->Active()) throw UserTableError();
  // A new record is whole: a name or password left out would be stored empty.
  if (rec_no == 0) values[kUserNameField] = values[kPasswordField] = "";
  for (const auto& [column, text] : changes) {
    values[window_cursor_->Fields().at(static_cast<size_t>(column))->FieldName()] = text;
  }
  return values;
}

UserRow UserTable::WriteRecord(uint32_t rec_no, const std::map<int, std::string>& changes) {
  // Outside the lock: the home's check reads the disk.
  CheckUserFields(ByFieldName(rec_no, changes));
  std::scoped_lock lock(mutex_);
  dbf::DbfTable& cursor = *window_cursor_;
  if (!cursor.Active()) throw UserTableError();
  const int name_column = cursor.FieldByName(kUserNameField)->FieldNo();
  if (const auto name = changes.find(name_column); name != changes.end()) {
    // Every record, not the index: the index tells names apart by case.
    const std::string wanted = TrimmedBlanks(name->second);
    dbf::Field* name_field = cursor.FieldByName(kUserNameField);
    for (cursor.First(); !cursor.Eof(); cursor.Next()) {
      if (static_cast<uint32_t>(cursor.RecNo()) != rec_no &&
          SameNameIgnoringCase(TrimmedBlanks(name_field->AsString()), wanted)) {
        throw DuplicateUserError(name->second);
      }
    }
  }
  // Known after the write only if known before it: another program's change stays
  // to be read.
  const bool known = KnowsFile();
  known_file_.reset();
  if (rec_no == 0) {
    cursor.Append();
  } else {
    if (!MoveWindowCursor(rec_no)) throw UserGoneError();
    cursor.Edit();
  }
  try {
    for (const auto& [column, text] : changes) {
      cursor.Fields().at(static_cast<size_t>(column))->SetAsString(text);
    }
    cursor.Post();
  } catch (...) {
    cursor.Cancel();
    throw;
  }
  if (known) known_file_ = Stamp();
  UserRow row{static_cast<uint32_t>(cursor.RecNo()), {}};
  for (const auto& field : cursor.Fields()) row.values.push_back(field->AsString());
  return row;
}

void UserTable::DeleteRecord(uint32_t rec_no) {
  std::scoped_lock lock(mutex_);
  if (!window_cursor_->Active()) throw UserTableError();
  const bool known = KnowsFile();
  known_file_.reset();
  if (!MoveWindowCursor(rec_no)) throw UserGoneError();
  window_cursor_->Delete();
  if (known) known_file_ = Stamp();
}

std::string UserTable::FileName() const {
  dbf::DbfTable probe;
  ConfigureUserTable(probe, dir_);
  return probe.PhysicalFileName();
}

size_t UserTable::PasswordWidth() {
  std::scoped_lock lock(mutex_);
  return password_width_;
}

unsigned long UserTable::PasswordCost() const {
  return ReadPasswordCost((std::filesystem::path(dir_) / kIniFileName).string());
}

std::string UserTable::LoginKey(const std::string& user_name) {
  // No account has a name this long: what follows cannot tell accounts apart.
  std::string name = user_name.substr(0, 1024);
  dbf::CollationTable order = nullptr;
  bool indexed = false;
  {
    std::scoped_lock lock(mutex_);
    if (const dbf::DbfFile* file = server_cursor_->File()) {
      name = ToTableText(name, file->UseCodePage()).value_or(name);
      if (const dbf::IndexFile* index = file->MdxFile()) {
        order = index->Collation();
        indexed = true;
      }
    }
  }
  // Names are found through the index, whose keys compare by the weights of
  // their bytes and are padded with blanks; without it, by a comparison that
  // ignores the case of ASCII letters.
  const auto weight = [order, indexed](char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (!indexed) return static_cast<char>(std::toupper(byte));
    return static_cast<char>(order != nullptr ? order[byte] : byte);
  };
  std::string key;
  key.reserve(name.size());
  for (const char c : name) key.push_back(weight(c));
  key.erase(key.find_last_not_of(weight(' ')) + 1);
  return key;
}

std::optional<UserRecord> UserTable::LookUp(const std::string& user_name) {
  std::string failure;
  {
    std::scoped_lock lock(mutex_);
    try {
      dbf::Field* name_field = server_cursor_->FieldByName(kUserNameField);
      const std::optional<std::string> name =
          ToTableText(user_name, server_cursor_->File()->UseCodePage());
      if (!name || name->empty() || name->size() > static_cast<size_t>(name_field->Size()) ||
          !server_cursor_->Locate(kUserNameField, *name, dbf::LocateOption::CaseInsensitive)) {
        return std::nullopt;
      }
      UserRecord record;
      const std::string stored_name = name_field->AsString();
      record.password = server_cursor_->FieldByName(kPasswordField)->AsString();
      if (IsBlank(stored_name) || record.password.empty()) return std::nullopt;
      record.homedir = server_cursor_->FieldByName(kHomeDirField)->AsString();
      for (size_t i = 0; i < kRights.size(); ++i) {
        record.rights[i] = server_cursor_->FieldByName(RightField(kRights[i]))->AsString();
      }
      return record;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (on_error_) on_error_(failure);
  throw UserTableError();
}

}  // namespace quillbox::app
