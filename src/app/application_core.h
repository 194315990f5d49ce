#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "app/config.h"
#include "app/server_events.h"
#include "app/status_log.h"
#include "app/user_table.h"
#include "ftp/control/ftp_server.h"
#include "log/traffic_log.h"

namespace quillbox::app {

// The GUI-free heart of the program: it wires the FTP server to the user
// table, the traffic log and the status log. The window (or the headless main
// loop) owns one and calls Startup, RestartServer and StopServer from its own
// thread; the server's events (ServerEvents) run on the connection threads.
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
  // The traffic log's file, as an absolute path.
  std::filesystem::path TrafficLogPath() const;
  // The port the server listens on once started: the one the settings named when
  // they were last read, also by a start-up that failed before making the server;
  // the default before any start-up. Reads no file.
  uint16_t ConfiguredPort() const;
  // True once the user table is open and the settings are read.
  bool Loaded() const noexcept { return server_ != nullptr; }
  void StopServer();
  // Whether the server is switched on.
  bool ServerActive() const noexcept { return server_ && server_->Active(); }

  // Adjusts the settings of each server the core makes, after they are read:
  // for tests that need other time limits or a traffic log elsewhere.
  void SetServerTuning(std::function<void(ftp::FtpServerOptions&)> tune) {
    tune_ = std::move(tune);
  }

  void AddStatusLine(std::string_view message) { status_log_.AddStatusLine(message); }

  // The server as the settings made it; null until they are read.
  ftp::FtpServer* Server() noexcept { return server_.get(); }
  UserTable& Users() noexcept { return user_table_; }
  ServerEvents& Events() noexcept { return events_; }

 private:
  // Start-up up to the binding: opens the user table, reads the settings and
  // makes the server they describe.
  void Load();
  void StopServerQuietly();
  // Stops the server and starts it again, reading the table and the settings
  // first when `reread` or when they were never read.
  void Restart(bool reread);

  const std::filesystem::path data_dir_;
  StatusLog& status_log_;
  UserTable user_table_;
  log::TrafficLogFile traffic_log_{(data_dir_ / "quillbox.log").string()};
  ServerEvents events_{user_table_, status_log_};
  std::function<void(ftp::FtpServerOptions&)> tune_;
  // Porta as the last Load read it, first thing, so that a start-up that fails on
  // the user table still names the port the window shows.
  uint16_t configured_port_ = kDefaultPort;
  // Declared last: destroying it switches the server off while what its
  // events use is still alive.
  std::unique_ptr<ftp::FtpServer> server_;
};

}  // namespace quillbox::app
