#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/login_cache.h"
#include "app/status_log.h"
#include "app/user_record.h"
#include "app/user_table.h"
#include "ftp/control/command_set.h"
#include "ftp/control/ftp_events.h"

namespace quillbox::app {

class HomeFileSystem;

// What the FTP engine asks of this program: logins against the user table,
// each file operation behind the user's right to it, inside the home opened at
// login, and the status lines of what happens. Runs on the connection threads.
class ServerEvents : public ftp::FtpEvents {
 public:
  ServerEvents(UserTable& users, StatusLog& status_log);

  // What an unknown user's password is verified against, so that an unknown
  // name takes as long as a known one. Set before the server runs.
  void SetDummyHash(std::string hash) { dummy_hash_ = std::move(hash); }
  LoginCache& Logins() noexcept { return login_cache_; }

  // True when the session's user record exists and grants the right. Reads
  // the table afresh every time, so a change takes effect at the next command.
  bool UserHasRight(const ftp::FtpSession& session, Right right);

  void Listening(uint16_t port) override;
  void Disconnected(ftp::FtpSession& session) override;
  void ConnectionFailed(ftp::FtpSession& session, const std::string& reason) override;
  void ConnectionLost(const std::string& reason) override;
  std::string LoginKey(const std::string& user_name) override;
  bool CheckLogin(ftp::FtpSession& session, const std::string& user_name,
                  const std::string& password) override;
  void LoggedIn(ftp::FtpSession& session) override;
  void ClientIdentified(ftp::FtpSession& session, const std::string& text) override;
  void ChangeDirectory(ftp::FtpSession& session, const std::string& directory) override;
  int64_t FileSize(ftp::FtpSession& session, const std::string& file_name) override;
  void MakeDirectory(ftp::FtpSession& session, const std::string& directory) override;
  void RemoveDirectory(ftp::FtpSession& session, const std::string& directory) override;
  void DeleteFile(ftp::FtpSession& session, const std::string& path_name) override;
  void RenameFrom(ftp::FtpSession& session, const std::string& old_name) override;
  void RenameFile(ftp::FtpSession& session, const std::string& old_name,
                  const std::string& new_name) override;
  std::unique_ptr<ftp::Stream> RetrieveFile(ftp::FtpSession& session,
                                            const std::string& file_name) override;
  std::unique_ptr<ftp::Stream> StoreFile(ftp::FtpSession& session, const std::string& file_name,
                                         bool append) override;
  std::unique_ptr<ftp::Stream> StoreUniqueFile(ftp::FtpSession& session,
                                               const std::string& file_name) override;
  void ListDirectory(ftp::FtpSession& session, const std::string& path, ftp::ListOutput& listing,
                     Listing what) override;
  std::chrono::sys_seconds FileDate(ftp::FtpSession& session,
                                    const std::string& file_name) override;
  std::chrono::sys_seconds SetModifiedTime(ftp::FtpSession& session, const std::string& file_name,
                                           std::chrono::sys_seconds modified) override;
  void ChangeMode(ftp::FtpSession& session, const std::string& file_name, uint32_t mode) override;

 private:
  // The session's user record, or "Permission denied." unless it grants the
  // right; the table is read once per operation.
  UserRecord RequireRight(const ftp::FtpSession& session, Right right);
  // Throws when the session's user has no home opened at login.
  static void RequireHome(const ftp::FtpSession& session);
  // The home opened at login; throws as RequireHome does.
  static HomeFileSystem& Home(const ftp::FtpSession& session);

  UserTable& users_;
  StatusLog& status_log_;
  std::string dummy_hash_;
  // Logins that passed the full password check, so that repeated ones skip it.
  LoginCache login_cache_;
};

// GETUSERRIGHT: the rights of the logged-in user, one "name=value" per line.
class UserRightsCommand : public ftp::CommandSet {
 public:
  explicit UserRightsCommand(UserTable& users) : users_(users) {}
  void Register(ftp::CommandTables& tables) override;

 private:
  UserTable& users_;
};

}  // namespace quillbox::app
