#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/status_log.h"
#include "ftp/control/server.h"
#include "log/traffic_log.h"

namespace quillbox::app {

// The GUI-free heart of the program: the FTP server, the traffic log, the user
// table and the event handlers that bind them. The window (or the headless
// main loop) owns one and calls Startup, RestartServer and StopServer from its
// own thread; the handlers run on the connection threads.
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
  const std::filesystem::path& DataDir() const noexcept { return data_dir_; }
  std::filesystem::path UserTablePath() const { return data_dir_ / "quillboxuser.dbf"; }

 private:
  void OpenUserTable();
  void IdFTPServer1AfterBind(ftp::TIdFTPServer& server);
  void IdFTPServer1GETUSERRIGHT(ftp::TIdCommand& command);

  const std::filesystem::path data_dir_;
  TStatusLog& status_log_;
  log::TIdServerInterceptLogFile IdServerInterceptLogFile1{"./quillbox.log"};
  // Declared last: destroying it switches the server off while the handlers'
  // state above is still alive.
  ftp::TIdFTPServer IdFTPServer1;
};

}  // namespace quillbox::app
