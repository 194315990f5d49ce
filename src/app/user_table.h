#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/user_record.h"
#include "dbf/dbf_table.h"

namespace quillbox::app {

// The user table: the window's dataset and a second cursor on the same file
// for the connection threads, so a login never moves the window's current
// record nor touches an edit in progress there. One mutex guards both: it is
// held for one logical operation, never across file, network or
// password-hashing work, and no other lock is taken while it is held. The
// window reaches its cursor only through a UserTableLock.
class UserTable {
 public:
  explicit UserTable(std::string dir);

  // Closes the table if open and opens both cursors (and the production index,
  // created when missing). Throws DbfError / FileOpenError. Takes the lock.
  void Open();

  // Locates the user (user names compared without regard to case) and copies
  // the record out; nullopt when there is none. Takes the lock for the
  // look-up only. Throws the table engine's errors.
  std::optional<UserRecord> LookUp(const std::string& user_name);

 private:
  friend class UserTableLock;

  const std::string dir_;
  std::mutex mutex_;
  dbf::DbfTable window_cursor_;  // guarded by mutex_
  dbf::DbfTable server_cursor_;  // guarded by mutex_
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
