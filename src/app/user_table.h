#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/user_record.h"

namespace quillbox::dbf {
class DbfTable;
}

namespace quillbox::app {

// The user table cannot be read now. The message names no file and no user: it may
// reach a client.
class UserTableError : public std::runtime_error {
 public:
  UserTableError() : std::runtime_error("The user table cannot be read.") {}
};

// `text` from UTF-8 into the table's code page (a Windows or DOS code page number, as
// DbfFile::UseCodePage gives), as other dBase programs read it. Text that is not UTF-8
// comes back unchanged: it is taken to be in the table's code page already. nullopt
// when the code page has no character for some of it.
std::optional<std::string> ToTableText(const std::string& text, int code_page);

// `text` read from a table in `code_page`, as UTF-8 for display. Text the code page
// cannot decode comes back unchanged.
std::string FromTableText(const std::string& text, int code_page);

// Points `table` at the user table in `dir`, opens it and makes sure it can be served:
// the header fits the file, the record length matches the fields, every field of a
// user record is there with a usable type, and the index agrees with the records (an
// index left behind by a killed writer is brought in line). Throws FileOpenError or
// DbfError with a message for the administrator; the table is then closed.
void OpenUserTable(dbf::DbfTable& table, const std::string& dir);

// A save would give a second user the name of another: logins find a user whatever
// the case of the name, so two spellings would be one user.
class DuplicateUserError : public std::runtime_error {
 public:
  explicit DuplicateUserError(const std::string& user_name)
      : std::runtime_error("There is already a user named \"" + user_name + "\"."),
        user_name_(user_name) {}
  const std::string& UserName() const noexcept { return user_name_; }

 private:
  std::string user_name_;
};

// The record a save or delete names is no longer in the table (another program
// deleted it).
class UserGoneError : public std::runtime_error {
 public:
  UserGoneError() : std::runtime_error("The user record is no longer in the table.") {}
};

// One record as stored: its physical number and each field's text, in table order.
struct UserRow {
  uint32_t rec_no = 0;
  std::vector<std::string> values;

  bool operator==(const UserRow&) const = default;
};

// The whole table as the window shows it.
struct UserTableContents {
  std::vector<std::string> field_names;
  // The width of each character field; -1 for fields of other types, whose codec
  // checks what they take.
  std::vector<int> text_widths;
  int code_page = 0;
  bool can_modify = false;
  std::vector<UserRow> rows;
};

// The user table: a cursor for the window's reads and writes and a second one on
// the same file for the connection threads. One mutex guards both. Every public
// operation takes it for itself alone and calls nothing outside this class while
// holding it, so no caller can hold it across file, network, password-hashing or
// window work, nor wait for it while holding it. An edit in the window stays in the
// window until it is saved: a login never sees half of it.
class UserTable {
 public:
  explicit UserTable(std::string dir);
  ~UserTable();
  UserTable(const UserTable&) = delete;
  UserTable& operator=(const UserTable&) = delete;

  // Closes the table if open and opens both cursors (OpenUserTable). Throws
  // DbfError / FileOpenError. Takes the lock.
  void Open();

  // Locates the user and copies the record out; nullopt when there is no such
  // account: no record, a name longer than the USERNAME field (never cut to fit), a
  // record without a name or without a password. Takes the lock for the look-up
  // only. Throws UserTableError when the table cannot be read; the engine's message
  // goes to the error handler.
  std::optional<UserRecord> LookUp(const std::string& user_name);

  // The key under which login attempts at `user_name` are counted: one for
  // every name LookUp takes for the same account (trailing blanks and, where
  // the table's order folds it, letter case do not count; UTF-8 and the table's
  // code page are alike), made from the name and the table's code page and
  // order alone, so that it tells nothing of whether the account exists.
  // Takes the lock for the table's settings only.
  std::string LoginKey(const std::string& user_name);

  // Every record, for the window. Throws DbfError (and UserTableError before Open).
  UserTableContents ReadAll();
  // Writes `changes` (column in table order -> stored text) into the record
  // `rec_no`, or into a new record when `rec_no` is 0, and gives back the record as
  // stored. The values must keep the user rules (CheckUserFields; a new record
  // needs a user name and a password), else UserRuleError. The user name, when it
  // changes, must be no other user's (DuplicateUserError); a record deleted meanwhile
  // gives UserGoneError; a value the field refuses gives the engine's error. On any
  // error nothing is written.
  UserRow WriteRecord(uint32_t rec_no, const std::map<int, std::string>& changes);
  // Deletes the record `rec_no`; UserGoneError when it is already gone.
  void DeleteRecord(uint32_t rec_no);
  // The table file the window watches for changes made by other programs.
  std::string FileName() const;
  // Whether the table file may hold changes this object has not read: it is not as
  // the last ReadAll found it or as this object's own later writes left it. A file
  // that changed while that read or write went on counts as changed until the next
  // ReadAll. File times have the granularity of the kernel's clock tick: another
  // program's write of the same size in the tick of one of ours goes unseen here.
  // Takes the lock.
  bool MayHoldOthersChanges();

  // Width of the PASSWORD field, which sets the kind of hash; 0 before Open.
  size_t PasswordWidth();
  // The yescrypt cost new passwords get, from the settings file beside the table
  // (ReadPasswordCost): read afresh each time, as only a new password needs it.
  unsigned long PasswordCost() const;

  // Told the engine's message (which may name files) when a look-up fails. Set
  // before the server starts; called on the connection thread, without the lock.
  void SetErrorHandler(std::function<void(const std::string&)> handler) {
    on_error_ = std::move(handler);
  }

 private:
  // `changes` keyed by field name, for the user rules. Takes the lock.
  std::map<std::string, std::string> ByFieldName(uint32_t rec_no,
                                                 const std::map<int, std::string>& changes);
  // Puts the window's cursor on `rec_no`; false when no such record is visible.
  bool MoveWindowCursor(uint32_t rec_no);

  // What stat tells of the table file, enough to see that it was written or replaced.
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
  };
  // nullopt when the file cannot be examined.
  std::optional<FileStamp> Stamp() const;
  // Whether the file is as this object last knew all of it.
  bool KnowsFile() const { return known_file_ && Stamp() == known_file_; }

  const std::string dir_;
  std::mutex mutex_;
  // Held by pointer: the engine stays out of this header.
  const std::unique_ptr<dbf::DbfTable> window_cursor_;  // guarded by mutex_
  const std::unique_ptr<dbf::DbfTable> server_cursor_;  // guarded by mutex_
  size_t password_width_ = 0;                           // guarded by mutex_
  std::string file_name_;                               // guarded by mutex_; set by Open
  std::optional<FileStamp> known_file_;                 // guarded by mutex_
  std::function<void(const std::string&)> on_error_;
};

}  // namespace quillbox::app
