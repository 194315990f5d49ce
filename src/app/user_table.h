#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "dbf/dbf_table.h"

namespace quillbox::app {

// The one process-wide lock around every use of the user table, from the
// connection threads and the window alike. Held for one logical operation,
// never across file, network or password-hashing work; no other lock is taken
// while it is held.
extern std::mutex UserTableLock;

// The six rights, in the order GETUSERRIGHT reports them.
inline constexpr std::array<const char*, 6> kRightFields = {"CANDELDIR", "CANDELFILE", "CANCREADIR",
                                                            "CANUPLOAD", "CANDOWNL",   "CANCHGDIR"};

// What the server needs of one user record, copied out under the lock.
struct UserRecord {
  std::string password;
  std::string homedir;
  std::array<std::string, 6> rights;  // the fields' text, "True" grants
};

// The user table: the window's dataset `window_cursor_` and a second cursor on the
// same file for the connection threads, so a login never moves the window's
// current record nor touches an edit in progress there.
class UserTable {
 public:
  explicit UserTable(std::string dir);

  // Closes the table if open and opens both cursors (and the production index,
  // created when missing). Throws DbfError / FileOpenError. Takes UserTableLock.
  void Open();
  void Close();

  // Locates the user (user names compared without regard to case) and copies
  // the record out; nullopt when there is none. Takes UserTableLock for the
  // look-up only. Throws the table engine's errors.
  std::optional<UserRecord> LookUp(const std::string& user_name);

  // The window's dataset; use only while holding UserTableLock.
  dbf::DbfTable window_cursor_;

 private:
  const std::string dir_;
  dbf::DbfTable server_cursor_;  // guarded by UserTableLock
};

}  // namespace quillbox::app
