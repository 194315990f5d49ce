#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/user_record.h"
#include "dbf/dbf_table.h"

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

// The user table: the window's dataset and a second cursor on the same file
// for the connection threads, so a login never moves the window's current
// record nor touches an edit in progress there. One mutex guards both: it is
// held for one logical operation, never across file, network or
// password-hashing work, and no other lock is taken while it is held. The
// window reaches its cursor only through a UserTableLock.
class UserTable {
 public:
  explicit UserTable(std::string dir);

  // Closes the table if open and opens both cursors (OpenUserTable). Throws
  // DbfError / FileOpenError. Takes the lock.
  void Open();

  // Locates the user and copies the record out; nullopt when there is no such
  // account: no record, a name longer than the USERNAME field (never cut to fit), a
  // record without a name or without a password. Takes the lock for the look-up
  // only. Throws UserTableError when the table cannot be read; the engine's message
  // goes to the error handler.
  std::optional<UserRecord> LookUp(const std::string& user_name);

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
  friend class UserTableLock;

  const std::string dir_;
  std::mutex mutex_;
  dbf::DbfTable window_cursor_;  // guarded by mutex_
  dbf::DbfTable server_cursor_;  // guarded by mutex_
  size_t password_width_ = 0;    // guarded by mutex_
  std::function<void(const std::string&)> on_error_;
};

// Holds the user table's lock for its lifetime and is the only way to the
// window's cursor, so the cursor cannot be used without the lock. Keep it for
// one logical operation on the UI thread; the cursor reference must not
// outlive the guard.
class UserTableLock {
 public:
  explicit UserTableLock(UserTable& table) : lock_(table.mutex_), table_(table) {}
  UserTableLock(const UserTableLock&) = delete;
  UserTableLock& operator=(const UserTableLock&) = delete;

  dbf::DbfTable& WindowCursor() noexcept { return table_.window_cursor_; }

 private:
  std::scoped_lock<std::mutex> lock_;
  UserTable& table_;
};

}  // namespace quillbox::app
