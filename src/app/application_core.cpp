#include "app/application_core.h"

#include <chrono>
#include <memory>
#include <utility>

#include "app/config.h"
#include "app/password_hash.h"
#include "ftp/data/zlib_library.h"
#include "ftp/listing/ftp_engine.h"

namespace quillbox::app {

ApplicationCore::ApplicationCore(std::filesystem::path data_dir, StatusLog& status_log)
    : data_dir_(std::move(data_dir)), status_log_(status_log), user_table_(data_dir_.string()) {
  user_table_.SetErrorHandler([this](const std::string& message) {
    AddStatusLine("Errore nella tabella utenti: " + message);
  });
  traffic_log_.SetProblemHandler([this](const std::string& problem) {
    AddStatusLine(problem.empty()
                      ? "Registro del traffico: il file si apre di nuovo, le righe vi tornano."
                      : "Registro del traffico non disponibile (" + problem +
                            "): il server continua; le righe vanno nel file già aperto, se "
                            "c'è, altrimenti si perdono. Nuovo tentativo a ogni riga.");
  });
  // The compressor: zlib is loaded now; a missing library fails only MODE Z transfers.
  ftp::ZlibLibrary::System();
}

ApplicationCore::~ApplicationCore() { StopServerQuietly(); }

void ApplicationCore::Startup() {
  Load();
  AddStatusLine("Avvio server...");
  RestartServer();
}

void ApplicationCore::Load() {
  server_.reset();
  const std::string ini_path = (data_dir_ / kIniFileName).string();
  configured_port_ = ReadPort(ini_path);
  AddStatusLine("Carico informazioni utenti");
  user_table_.Open();
  AddStatusLine("Carico configurazione");
  for (const std::string& warning : ConfigWarnings(ini_path)) AddStatusLine(warning);
  // At the cost of this directory's new passwords, so that an unknown name takes as
  // long as a known one.
  events_.SetDummyHash(DummyHash(user_table_.PasswordWidth(), ReadPasswordCost(ini_path)));
  const ServerLimits limits = ReadServerLimits(ini_path);
  ftp::FtpServerOptions options;
  options.bindings_.push_back(ftp::SocketBinding{"127.0.0.1", configured_port_});
  options.greeting_ = "ZUNDAQuillbox ready.";
  // A queue of 15 drops the SYNs of a burst of clients (each then waits a
  // one-second retransmit); the kernel caps this at its own maximum.
  options.listen_queue_ = 4096;
  options.intercept_ = &traffic_log_;
  options.has_compressor_ = true;
  // MODE Z is served but not offered: lftp (4.9) uses whatever FEAT offers,
  // and with MODE Z and UTF-8 names together it drops the end of listings it
  // has fully received, so a mirror silently misses files. No other common
  // client uses MODE Z unasked.
  options.offer_mode_z_ = false;
  options.max_connections_ = static_cast<size_t>(limits.max_connections);
  options.login_timeout_ = std::chrono::seconds(limits.login_timeout_s);
  options.idle_timeout_ = std::chrono::seconds(limits.idle_timeout_s);
  // No limit on a stall is a wait of a year.
  options.transfer_stall_timeout_ = limits.transfer_stall_s > 0
                                        ? std::chrono::seconds(limits.transfer_stall_s)
                                        : std::chrono::seconds(std::chrono::days(365));
  if (tune_) tune_(options);
  server_ = ftp::MakeFtpServer(std::move(options), events_);
  server_->AddCommandSet(std::make_unique<UserRightsCommand>(user_table_));
}

void ApplicationCore::RestartServer() { Restart(false); }

void ApplicationCore::ReloadServer() { Restart(true); }

void ApplicationCore::Restart(bool reread) {
  AddStatusLine("Arresto server...");
  StopServerQuietly();
  // A start-up that failed before the server was configured left nothing to start:
  // the table and the settings are read again first.
  if (reread || !server_) Load();
  AddStatusLine("Avvio server...");
  server_->SetActive(true);
}

std::filesystem::path ApplicationCore::TrafficLogPath() const {
  return std::filesystem::absolute(data_dir_ / "quillbox.log");
}

uint16_t ApplicationCore::ConfiguredPort() const {
  if (server_) return server_->Options().bindings_.front().port_;
  return configured_port_;
}

void ApplicationCore::StopServer() {
  AddStatusLine("Arresto server...");
  StopServerQuietly();
}

void ApplicationCore::StopServerQuietly() {
  if (server_) server_->SetActive(false);
}

}  // namespace quillbox::app
