#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/status_log.h"
#include "app/user_table.h"
#include "ftp/control/server.h"
#include "log/traffic_log.h"

namespace quillbox::app {

// The GUI-free heart of the program: the FTP server, the traffic log, the user
// table and the event handlers that bind them. The window (or the headless
// main loop) owns one and calls Startup, RestartServer and StopServer from its
// own thread; the Id... handlers run on the connection threads.
class TApplicationCore {
 public:
  // data_dir holds quillbox.ini and the user table; the traffic log goes to
  // the working directory.
  TApplicationCore(std::filesystem::path data_dir, TStatusLog& status_log);
  ~TApplicationCore();

  // The start-up sequence. Throws the error of the step that failed; the
  // steps after it are not done.
  void Startup();
  // Switches the server off (if on) and on again with the binding made at
  // start-up. Throws when the bind fails; the server is then off.
  void RestartServer();
  void StopServer();

  void AddStatusLine(std::string_view message) { status_log_.AddStatusLine(message); }

  ftp::TIdFTPServer& Server() noexcept { return IdFTPServer1; }
  TUserTable& Users() noexcept { return dbfuser_; }
  const std::filesystem::path& DataDir() const noexcept { return data_dir_; }

  // True when the session's user record exists and grants the right (one of
  // kRightFields). Reads the table afresh every time.
  bool UserHasRight(const ftp::TIdFTPServerContext& context, const char* right);

  // Login and rights.
  void IdFTPServer1UserLogin(ftp::TIdFTPServerContext& context, const std::string& user_name,
                             const std::string& password, bool& authenticated);
  void IdFTPServer1AfterUserLogin(ftp::TIdFTPServerContext& context);
  void IdFTPServer1ClientID(ftp::TIdFTPServerContext& context, const std::string& text);
  void IdFTPServer1CommandHandlers0Command(ftp::TIdCommand& command);

  // File operations inside the user's home directory.
  void IdFTPServer1ChangeDirectory(ftp::TIdFTPServerContext& context, std::string& directory);
  void IdFTPServer1GetFileSize(ftp::TIdFTPServerContext& context, const std::string& file_name,
                               int64_t& size);
  void IdFTPServer1DeleteFile(ftp::TIdFTPServerContext& context, const std::string& path_name);
  void IdFTPServer1RenameFrom(ftp::TIdFTPServerContext& context, const std::string& path_name);
  void IdFTPServer1RenameFile(ftp::TIdFTPServerContext& context, const std::string& old_name,
                              const std::string& new_name);
  void IdFTPServer1MakeDirectory(ftp::TIdFTPServerContext& context, std::string& directory);
  void IdFTPServer1RemoveDirectory(ftp::TIdFTPServerContext& context, std::string& directory);
  void IdFTPServer1RetrieveFile(ftp::TIdFTPServerContext& context, const std::string& file_name,
                                std::unique_ptr<ftp::TIdStream>& stream);
  void IdFTPServer1StoreFile(ftp::TIdFTPServerContext& context, const std::string& file_name,
                             bool append, std::unique_ptr<ftp::TIdStream>& stream);
  void IdFTPServer1StoreUniqueFile(ftp::TIdFTPServerContext& context, const std::string& file_name,
                                   std::unique_ptr<ftp::TIdStream>& stream);
  void IdFTPServer1ListDirectory(ftp::TIdFTPServerContext& context, const std::string& path,
                                 ftp::TIdFTPListOutput& listing, const std::string& command,
                                 const std::string& switches);

 private:
  void OpenUserTable();
  void IdFTPServer1AfterBind(ftp::TIdFTPServer& server);
  // Refuses the operation with "Permission denied." unless the right is granted.
  void CheckRight(const ftp::TIdFTPServerContext& context, const char* right);
  // The session's local path for an FTP path; throws when it has no home directory.
  static std::string LocalPath(const ftp::TIdFTPServerContext& context, std::string_view path);

  const std::filesystem::path data_dir_;
  TStatusLog& status_log_;
  TUserTable dbfuser_;
  log::TIdServerInterceptLogFile IdServerInterceptLogFile1{"./quillbox.log"};
  // Declared last: destroying it switches the server off while the handlers'
  // state above is still alive.
  ftp::TIdFTPServer IdFTPServer1;
};

// The size of the file at a local path, or -1 when its status cannot be read.
int64_t GetSizeOfFile(const std::string& local_path);

}  // namespace quillbox::app
