#include "app/application_core.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.h"
#include "app/home_paths.h"
#include "app/password_hash.h"
#include "ftp/data/zlib_library.h"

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

  server.OnRetrieveFile = [this](TIdFTPServerContext& c, const std::string& name,
                                 std::unique_ptr<ftp::TIdStream>& stream) {
    IdFTPServer1RetrieveFile(c, name, stream);
  };
  server.OnStoreFile = [this](TIdFTPServerContext& c, const std::string& name, bool append,
                              std::unique_ptr<ftp::TIdStream>& stream) {
    IdFTPServer1StoreFile(c, name, append, stream);
  };
  server.OnStoreUniqueFile = [this](TIdFTPServerContext& c, const std::string& name,
                                    std::unique_ptr<ftp::TIdStream>& stream) {
    IdFTPServer1StoreUniqueFile(c, name, stream);
  };
  server.OnListDirectory = [this](TIdFTPServerContext& c, const std::string& path,
                                  ftp::TIdFTPListOutput& listing, const std::string& command,
                                  const std::string& switches) {
    IdFTPServer1ListDirectory(c, path, listing, command, switches);
  };
  // The compressor: zlib is loaded now; a missing library fails only MODE Z transfers.
  ftp::TZLibLibrary::System();
  server.HasCompressor = true;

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

namespace {

// True when the record exists and grants the right (one of kRightFields).
bool Grants(const std::optional<TUserRecord>& user, const char* right) {
  if (!user) return false;
  for (size_t i = 0; i < kRightFields.size(); ++i) {
    if (std::string_view(kRightFields[i]) == right) return user->rights[i] == "True";
  }
  return false;
}

}  // namespace

bool TApplicationCore::UserHasRight(const ftp::TIdFTPServerContext& context, const char* right) {
  return Grants(dbfuser_.LookUp(context.FUsername), right);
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
  // One look-up for both rights: the table is read once per operation.
  const std::optional<TUserRecord> user = dbfuser_.LookUp(context.FUsername);
  if (!Grants(user, "CANUPLOAD")) throw std::runtime_error(kPermissionDenied);
  const std::string from = LocalPath(context, old_name);
  const std::string to = LocalPath(context, new_name);
  if (Grants(user, "CANDELFILE")) {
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

namespace {

// Opens a file for a transfer with a lock that is never waited for: a file
// another transfer holds makes the open fail at once.
net::UniqueFd OpenLocked(const std::string& local, int flags, int lock) {
  net::UniqueFd fd(::open(local.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd.Valid()) throw std::runtime_error(OpenFileErrorMessage(local));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode) ||
      ::flock(fd.Get(), lock | LOCK_NB) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(local));
  }
  return fd;
}

void AddListItem(ftp::TIdFTPListOutput& listing, const std::string& name, const struct stat& info) {
  ftp::TIdFTPListOutputItem& item = listing.Add();
  item.ItemType = S_ISDIR(info.st_mode) ? ftp::ditDirectory : ftp::ditFile;
  item.FileName = name;
  item.Size = info.st_size;
  item.ModifiedDate = ftp::LocalDateTimeFromUnix(info.st_mtim.tv_sec,
                                                 static_cast<int>(info.st_mtim.tv_nsec / 1000000));
}

}  // namespace

void TApplicationCore::IdFTPServer1RetrieveFile(ftp::TIdFTPServerContext& context,
                                                const std::string& file_name,
                                                std::unique_ptr<ftp::TIdStream>& stream) {
  CheckRight(context, "CANDOWNL");
  const std::string local = LocalPath(context, file_name);
  stream = std::make_unique<ftp::TIdFileStream>(OpenLocked(local, O_RDONLY, LOCK_SH), local);
}

void TApplicationCore::IdFTPServer1StoreFile(ftp::TIdFTPServerContext& context,
                                             const std::string& file_name, bool append,
                                             std::unique_ptr<ftp::TIdStream>& stream) {
  CheckRight(context, "CANUPLOAD");
  const std::string local = LocalPath(context, file_name);
  // The lock comes before the truncation, so a file another transfer holds
  // keeps its content. A restarted STOR keeps the bytes before its offset.
  net::UniqueFd fd = OpenLocked(local, O_WRONLY | O_CREAT, LOCK_EX);
  if (!append && context.FRESTPos == 0 && ::ftruncate(fd.Get(), 0) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(local));
  }
  stream = std::make_unique<ftp::TIdFileStream>(std::move(fd), local);
}

void TApplicationCore::IdFTPServer1StoreUniqueFile(ftp::TIdFTPServerContext& context,
                                                   const std::string& file_name,
                                                   std::unique_ptr<ftp::TIdStream>& stream) {
  CheckRight(context, "CANUPLOAD");
  const std::string local = LocalPath(context, file_name);
  net::UniqueFd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.Valid() && errno == EEXIST) throw ftp::EIdFileExists(local);
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(local));
  }
  stream = std::make_unique<ftp::TIdFileStream>(std::move(fd), local);
}

void TApplicationCore::IdFTPServer1ListDirectory(ftp::TIdFTPServerContext& context,
                                                 const std::string& path,
                                                 ftp::TIdFTPListOutput& listing,
                                                 const std::string& command, const std::string&) {
  const std::string local = LocalPath(context, path);
  if (command == "MLST") {
    std::string name = path;
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat info {};
    if (::stat(local.c_str(), &info) == 0) AddListItem(listing, name, info);
    return;
  }
  DIR* dir = ::opendir(local.c_str());
  if (dir == nullptr) return;  // a missing or unreadable directory lists as empty
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) continue;
    AddListItem(listing, entry->d_name, info);
  }
}

}  // namespace quillbox::app
