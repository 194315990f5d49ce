#include "app/application_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "app/config.h"
#include "app/home_paths.h"
#include "app/password_hash.h"

namespace quillbox::app {

int64_t GetSizeOfFile(const std::string& local_path) {
  struct stat info {};
  if (::stat(local_path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

TApplicationCore::TApplicationCore(std::filesystem::path data_dir, TStatusLog& status_log)
    : data_dir_(std::move(data_dir)), status_log_(status_log), dbfuser_(data_dir_.string()) {
  using ftp::TIdFTPServerContext;
  ftp::TIdFTPServer& server = IdFTPServer1;
  server.Greeting.SetReply(220, "ZUNDAQuillbox ready.");
  // A queue of 15 drops the SYNs of a burst of clients (each then waits a
  // one-second retransmit); the kernel caps this at its own maximum.
  server.ListenQueue = 4096;
  server.Intercept = &IdServerInterceptLogFile1;
  server.OnAfterBind = [this](ftp::TIdFTPServer& s) { IdFTPServer1AfterBind(s); };
  server.OnConnect = [](TIdFTPServerContext&) {};
  server.OnGreeting = [](TIdFTPServerContext&, ftp::TIdReplyRFC&) {};
  server.OnUserLogin = [this](TIdFTPServerContext& c, const std::string& user,
                              const std::string& password, bool& authenticated) {
    IdFTPServer1UserLogin(c, user, password, authenticated);
  };
  server.OnAfterUserLogin = [this](TIdFTPServerContext& c) { IdFTPServer1AfterUserLogin(c); };
  server.OnClientID = [this](TIdFTPServerContext& c, const std::string& text) {
    IdFTPServer1ClientID(c, text);
  };
  server.OnChangeDirectory = [this](TIdFTPServerContext& c, std::string& dir) {
    IdFTPServer1ChangeDirectory(c, dir);
  };
  server.OnGetFileSize = [this](TIdFTPServerContext& c, const std::string& name, int64_t& size) {
    IdFTPServer1GetFileSize(c, name, size);
  };
  server.OnDeleteFile = [this](TIdFTPServerContext& c, const std::string& name) {
    IdFTPServer1DeleteFile(c, name);
  };
  server.OnRenameFrom = [this](TIdFTPServerContext& c, const std::string& name) {
    IdFTPServer1RenameFrom(c, name);
  };
  server.OnRenameFile = [this](TIdFTPServerContext& c, const std::string& old_name,
                               const std::string& new_name) {
    IdFTPServer1RenameFile(c, old_name, new_name);
  };
  server.OnMakeDirectory = [this](TIdFTPServerContext& c, std::string& dir) {
    IdFTPServer1MakeDirectory(c, dir);
  };
  server.OnRemoveDirectory = [this](TIdFTPServerContext& c, std::string& dir) {
    IdFTPServer1RemoveDirectory(c, dir);
  };

  ftp::TIdCommandHandler& rights = server.CommandHandlers.Add();
  rights.Command = "GETUSERRIGHT";
  rights.OnCommand = [this](ftp::TIdCommand& command) {
    IdFTPServer1CommandHandlers0Command(command);
  };
}

TApplicationCore::~TApplicationCore() { IdFTPServer1.SetActive(false); }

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

void TApplicationCore::OpenUserTable() { dbfuser_.Open(); }

void TApplicationCore::IdFTPServer1AfterBind(ftp::TIdFTPServer& server) {
  const uint16_t port = server.Bindings.empty() ? 0 : server.Bindings.front().Port;
  AddStatusLine("Server attivo sulla porta " + std::to_string(port));
}

void TApplicationCore::IdFTPServer1UserLogin(ftp::TIdFTPServerContext&,
                                             const std::string& user_name,
                                             const std::string& password, bool& authenticated) {
  const std::optional<TUserRecord> user = dbfuser_.LookUp(user_name);
  // Verified outside the lock: a slow hash never holds up other logins or the window.
  authenticated = user.has_value() && VerifyPassword(password, user->password);
  AddStatusLine("Utente: " + user_name +
                (authenticated ? " autenticato con successo" : " non autenticato"));
}

void TApplicationCore::IdFTPServer1AfterUserLogin(ftp::TIdFTPServerContext& context) {
  if (const std::optional<TUserRecord> user = dbfuser_.LookUp(context.FUsername)) {
    context.FHomeDir = user->homedir;
  }
  AddStatusLine("Connesso utente: " + context.FUsername);
}

void TApplicationCore::IdFTPServer1ClientID(ftp::TIdFTPServerContext&, const std::string& text) {
  AddStatusLine("ID client: " + text);
}

void TApplicationCore::IdFTPServer1CommandHandlers0Command(ftp::TIdCommand& command) {
  if (!ftp::TIdFTPServer::IsAuthenticated(command)) return;
  const std::optional<TUserRecord> user = dbfuser_.LookUp(command.Context().FUsername);
  std::string text;
  for (size_t i = 0; i < kRightFields.size(); ++i) {
    std::string name = kRightFields[i];
    for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
    text += name + "=" + (user ? user->rights[i] : std::string()) + "\n";
  }
  command.Reply().SetReply(700, text);
}

bool TApplicationCore::UserHasRight(const ftp::TIdFTPServerContext& context, const char* right) {
  const std::optional<TUserRecord> user = dbfuser_.LookUp(context.FUsername);
  if (!user) return false;
  for (size_t i = 0; i < kRightFields.size(); ++i) {
    if (std::string_view(kRightFields[i]) == right) return user->rights[i] == "True";
  }
  return false;
}

void TApplicationCore::CheckRight(const ftp::TIdFTPServerContext& context, const char* right) {
  if (!UserHasRight(context, right)) throw std::runtime_error(kPermissionDenied);
}

std::string TApplicationCore::LocalPath(const ftp::TIdFTPServerContext& context,
                                        std::string_view path) {
  return TranslatePath(path, context.FHomeDir);
}

void TApplicationCore::IdFTPServer1ChangeDirectory(ftp::TIdFTPServerContext& context,
                                                   std::string& directory) {
  CheckRight(context, "CANCHGDIR");
  LocalPath(context, directory);  // a user without a home directory goes nowhere
  directory = GetNewDirectory(context.FCurrentDir, directory);
}

void TApplicationCore::IdFTPServer1GetFileSize(ftp::TIdFTPServerContext& context,
                                               const std::string& file_name, int64_t& size) {
  size = GetSizeOfFile(LocalPath(context, file_name));
}

void TApplicationCore::IdFTPServer1DeleteFile(ftp::TIdFTPServerContext& context,
                                              const std::string& path_name) {
  CheckRight(context, "CANDELFILE");
  const std::string local = LocalPath(context, path_name);
  if (::unlink(local.c_str()) != 0) throw std::runtime_error(SystemErrorMessage(errno));
}

void TApplicationCore::IdFTPServer1RenameFrom(ftp::TIdFTPServerContext& context,
                                              const std::string& path_name) {
  // Renaming changes the user's tree as an upload does.
  CheckRight(context, "CANUPLOAD");
  LocalPath(context, path_name);
}

void TApplicationCore::IdFTPServer1RenameFile(ftp::TIdFTPServerContext& context,
                                              const std::string& old_name,
                                              const std::string& new_name) {
  CheckRight(context, "CANUPLOAD");
  const std::string from = LocalPath(context, old_name);
  const std::string to = LocalPath(context, new_name);
  if (UserHasRight(context, "CANDELFILE")) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      throw std::runtime_error(SystemErrorMessage(errno));
    }
    return;
  }
  // Without the right to delete, an existing target must survive: the kernel
  // refuses to replace it, with no window between a check and the rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw std::runtime_error(kPermissionDenied);
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

void TApplicationCore::IdFTPServer1MakeDirectory(ftp::TIdFTPServerContext& context,
                                                 std::string& directory) {
  CheckRight(context, "CANCREADIR");
  const std::string local = LocalPath(context, directory);
  if (::mkdir(local.c_str(), 0777) != 0) throw std::runtime_error(DirectoryErrorMessage(errno));
}

void TApplicationCore::IdFTPServer1RemoveDirectory(ftp::TIdFTPServerContext& context,
                                                   std::string& directory) {
  CheckRight(context, "CANDELDIR");
  const std::string local = LocalPath(context, directory);
  if (::rmdir(local.c_str()) != 0) throw std::runtime_error(DirectoryErrorMessage(errno));
}

}  // namespace quillbox::app
