#include "app/application_core.h"

#include <sys/stat.h>

#include <stdexcept>

#include "app/config.h"

namespace quillbox::app {

TApplicationCore::TApplicationCore(std::filesystem::path data_dir, TStatusLog& status_log)
    : data_dir_(std::move(data_dir)), status_log_(status_log) {
  IdFTPServer1.Greeting.SetReply(220, "ZUNDAQuillbox ready.");
  // A queue of 15 drops the SYNs of a burst of clients (each then waits a
  // one-second retransmit); the kernel caps this at its own maximum.
  IdFTPServer1.ListenQueue = 4096;
  IdFTPServer1.Intercept = &IdServerInterceptLogFile1;
  IdFTPServer1.OnAfterBind = [this](ftp::TIdFTPServer& server) { IdFTPServer1AfterBind(server); };
  IdFTPServer1.OnConnect = [](ftp::TIdFTPServerContext&) {};
  IdFTPServer1.OnGreeting = [](ftp::TIdFTPServerContext&, ftp::TIdReplyRFC&) {};

  ftp::TIdCommandHandler& rights = IdFTPServer1.CommandHandlers.Add();
  rights.Command = "GETUSERRIGHT";
  rights.OnCommand = [this](ftp::TIdCommand& command) { IdFTPServer1GETUSERRIGHT(command); };
}

TApplicationCore::~TApplicationCore() = default;

void TApplicationCore::Startup() {
  AddStatusLine("Carico informazioni utenti");
  OpenUserTable();
  AddStatusLine("Carico configurazione");
  const uint16_t port = ReadPort((data_dir_ / "quillbox.ini").string());
  IdFTPServer1.Bindings.clear();
  IdFTPServer1.Bindings.push_back(ftp::TIdSocketHandle{"127.0.0.1", port});
  AddStatusLine("Avvio server...");
  RestartServer();
}

void TApplicationCore::RestartServer() {
  AddStatusLine("Arresto server...");
  IdFTPServer1.SetActive(false);
  AddStatusLine("Avvio server...");
  IdFTPServer1.SetActive(true);
}

void TApplicationCore::StopServer() {
  AddStatusLine("Arresto server...");
  IdFTPServer1.SetActive(false);
}

// Seam until the table engine lands: only checks that the table file exists,
// with the engine's own missing-file error.
void TApplicationCore::OpenUserTable() {
  const std::filesystem::path path = std::filesystem::absolute(UserTablePath());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("Open: file not found: \"" + path.string() + "\".");
  }
}

void TApplicationCore::IdFTPServer1AfterBind(ftp::TIdFTPServer& server) {
  const uint16_t port = server.Bindings.empty() ? 0 : server.Bindings.front().Port;
  AddStatusLine("Server attivo sulla porta " + std::to_string(port));
}

void TApplicationCore::IdFTPServer1GETUSERRIGHT(ftp::TIdCommand& command) {
  if (!ftp::TIdFTPServer::IsAuthenticated(command)) return;
  ftp::TIdFTPServer::CmdNotImplemented(command);
}

}  // namespace quillbox::app
