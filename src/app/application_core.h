#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/login_cache.h"
#include "app/status_log.h"
#include "app/user_record.h"
#include "app/user_table.h"
#include "ftp/control/ftp_server.h"
#include "log/traffic_log.h"

namespace quillbox::app {

// The GUI-free heart of the program: the FTP server, the traffic log, the user
// table and the event handlers that bind them. The window (or the headless
// main loop) owns one and calls Startup, RestartServer and StopServer from its
// own thread; the Handle... methods run on the connection threads.
class ApplicationCore {
 public:
  // data_dir holds quillbox.ini, the user table and the traffic log.
  ApplicationCore(std::filesystem::path data_dir, StatusLog& status_log);
  ~ApplicationCore();

  // The start-up sequence. Throws the error of the step that failed; the
  // steps after it are not done.
  void Startup();
  // Switches the server off (if on) and on again with the binding made at
  // start-up. After a start-up that failed before the binding was made, it first
  // reads the user table and the settings again (and throws as Startup does).
  // Throws when the bind fails; the server is then off.
  void RestartServer();
  // As RestartServer, reading the user table and the settings again in between, so
  // that a changed quillbox.ini takes effect. Throws as Startup does; the server is
  // then off, and the next restart reads them again.
  void ReloadServer();
  const std::filesystem::path& DataDir() const noexcept { return data_dir_; }
  // The port the server listens on once started: from the settings when they were
  // read, else the one they name now.
  uint16_t ConfiguredPort() const;
  // True once the user table is open and the settings are read.
  bool Loaded() const noexcept { return loaded_; }
  void StopServer();

  void AddStatusLine(std::string_view message) { status_log_.AddStatusLine(message); }

  ftp::FtpServer& Server() noexcept { return ftp_server_; }
  UserTable& Users() noexcept { return user_table_; }
  LoginCache& Logins() noexcept { return login_cache_; }

  // True when the session's user record exists and grants the right. Reads
  // the table afresh every time, so a change takes effect at the next command.
  bool UserHasRight(const ftp::FtpSession& session, Right right);

  // Login and rights.
  void HandleUserLogin(ftp::FtpSession& session, const std::string& user_name,
                       const std::string& password, bool& authenticated);
  void HandleAfterUserLogin(ftp::FtpSession& session);
  void HandleClientID(ftp::FtpSession& session, const std::string& text);
  void HandleGetUserRight(ftp::Command& command);

  // File operations inside the user's home directory.
  void HandleChangeDirectory(ftp::FtpSession& session, std::string& directory);
  void HandleGetFileSize(ftp::FtpSession& session, const std::string& file_name, int64_t& size);
  void HandleDeleteFile(ftp::FtpSession& session, const std::string& path_name);
  void HandleRenameFrom(ftp::FtpSession& session, const std::string& path_name);
  void HandleRenameFile(ftp::FtpSession& session, const std::string& old_name,
                        const std::string& new_name);
  void HandleMakeDirectory(ftp::FtpSession& session, std::string& directory);
  void HandleRemoveDirectory(ftp::FtpSession& session, std::string& directory);
  void HandleRetrieveFile(ftp::FtpSession& session, const std::string& file_name,
                          std::unique_ptr<ftp::Stream>& stream);
  void HandleStoreFile(ftp::FtpSession& session, const std::string& file_name, bool append,
                       std::unique_ptr<ftp::Stream>& stream);
  void HandleStoreUniqueFile(ftp::FtpSession& session, const std::string& file_name,
                             std::unique_ptr<ftp::Stream>& stream);
  void HandleListDirectory(ftp::FtpSession& session, const std::string& path,
                           ftp::ListOutput& listing, const std::string& command,
                           const std::string& switches);
  // File times and permission bits. Each path is resolved as every other is:
  // a link is followed only as far as the home reaches.
  void HandleGetFileDate(ftp::FtpSession& session, const std::string& file_name,
                         std::chrono::sys_seconds& modified);
  // `modified` comes back as the time the file holds afterwards.
  void HandleSetModifiedTime(ftp::FtpSession& session, const std::string& file_name,
                             std::chrono::sys_seconds& modified);
  void HandleSiteCHMOD(ftp::FtpSession& session, const std::string& file_name, uint32_t mode);

 private:
  // Start-up up to the binding: opens the user table, reads the settings.
  void Load();
  void HandleAfterBind(ftp::FtpServer& server);
  // Refuses the operation with "Permission denied." unless the right is granted.
  void CheckRight(const ftp::FtpSession& session, Right right);
  // As CheckRight, and gives the record for the operation's other rights:
  // the table is read once per operation.
  UserRecord RequireRight(const ftp::FtpSession& session, Right right);
  // The session's local path for an FTP path; throws when it has no home directory.
  static std::string LocalPath(const ftp::FtpSession& session, std::string_view path);

  const std::filesystem::path data_dir_;
  StatusLog& status_log_;
  UserTable user_table_;
  // What unknown users' passwords are verified against; made at start-up, before the
  // server runs, and only read afterwards.
  std::string dummy_hash_;
  bool loaded_ = false;
  // Logins that passed the full password check, so that repeated ones skip it.
  LoginCache login_cache_;
  log::TrafficLogFile traffic_log_{(data_dir_ / "quillbox.log").string()};
  // Declared last: destroying it switches the server off while the handlers'
  // state above is still alive.
  ftp::FtpServer ftp_server_;
};

}  // namespace quillbox::app
