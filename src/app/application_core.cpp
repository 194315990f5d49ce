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
#include "ftp/data/stream.h"
#include "ftp/data/zlib_library.h"
#include "ftp/listing/list_output.h"

namespace quillbox::app {

namespace {

// The size of the file at a local path, or -1 when its status cannot be read.
int64_t GetSizeOfFile(const std::string& local_path) {
  struct stat info {};
  if (::stat(local_path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

}  // namespace

ApplicationCore::ApplicationCore(std::filesystem::path data_dir, StatusLog& status_log)
    : data_dir_(std::move(data_dir)), status_log_(status_log), user_table_(data_dir_.string()) {
  using ftp::FtpSession;
  ftp::FtpServer& server = ftp_server_;
  user_table_.SetErrorHandler([this](const std::string& message) {
    AddStatusLine("Errore nella tabella utenti: " + message);
  });
  server.greeting_.SetReply(220, "ZUNDAQuillbox ready.");
  // A queue of 15 drops the SYNs of a burst of clients (each then waits a
  // one-second retransmit); the kernel caps this at its own maximum.
  server.listen_queue_ = 4096;
  server.intercept_ = &traffic_log_;
  server.OnAfterBind = [this](ftp::FtpServer& s) { HandleAfterBind(s); };
  server.OnConnect = [](FtpSession&) {};
  server.OnGreeting = [](FtpSession&, ftp::RfcReply&) {};
  server.OnUserLogin = [this](FtpSession& c, const std::string& user, const std::string& password,
                              bool& authenticated) {
    HandleUserLogin(c, user, password, authenticated);
  };
  server.OnAfterUserLogin = [this](FtpSession& c) { HandleAfterUserLogin(c); };
  server.OnClientID = [this](FtpSession& c, const std::string& text) { HandleClientID(c, text); };
  server.OnChangeDirectory = [this](FtpSession& c, std::string& dir) {
    HandleChangeDirectory(c, dir);
  };
  server.OnGetFileSize = [this](FtpSession& c, const std::string& name, int64_t& size) {
    HandleGetFileSize(c, name, size);
  };
  server.OnDeleteFile = [this](FtpSession& c, const std::string& name) {
    HandleDeleteFile(c, name);
  };
  server.OnRenameFrom = [this](FtpSession& c, const std::string& name) {
    HandleRenameFrom(c, name);
  };
  server.OnRenameFile = [this](FtpSession& c, const std::string& old_name,
                               const std::string& new_name) {
    HandleRenameFile(c, old_name, new_name);
  };
  server.OnMakeDirectory = [this](FtpSession& c, std::string& dir) { HandleMakeDirectory(c, dir); };
  server.OnRemoveDirectory = [this](FtpSession& c, std::string& dir) {
    HandleRemoveDirectory(c, dir);
  };

  server.OnRetrieveFile = [this](FtpSession& c, const std::string& name,
                                 std::unique_ptr<ftp::Stream>& stream) {
    HandleRetrieveFile(c, name, stream);
  };
  server.OnStoreFile = [this](FtpSession& c, const std::string& name, bool append,
                              std::unique_ptr<ftp::Stream>& stream) {
    HandleStoreFile(c, name, append, stream);
  };
  server.OnStoreUniqueFile = [this](FtpSession& c, const std::string& name,
                                    std::unique_ptr<ftp::Stream>& stream) {
    HandleStoreUniqueFile(c, name, stream);
  };
  server.OnListDirectory = [this](FtpSession& c, const std::string& path, ftp::ListOutput& listing,
                                  const std::string& command, const std::string& switches) {
    HandleListDirectory(c, path, listing, command, switches);
  };
  // The compressor: zlib is loaded now; a missing library fails only MODE Z transfers.
  ftp::ZlibLibrary::System();
  server.has_compressor_ = true;

  ftp::CommandHandler& rights = server.command_handlers_.Add();
  rights.command_ = "GETUSERRIGHT";
  rights.OnCommand = [this](ftp::Command& command) { HandleGetUserRight(command); };
}

ApplicationCore::~ApplicationCore() { ftp_server_.SetActive(false); }

void ApplicationCore::Startup() {
  AddStatusLine("Carico informazioni utenti");
  user_table_.Open();
  dummy_hash_ = DummyHash(user_table_.PasswordWidth());
  AddStatusLine("Carico configurazione");
  const uint16_t port = ReadPort((data_dir_ / "quillbox.ini").string());
  ftp_server_.bindings_.clear();
  ftp_server_.bindings_.push_back(ftp::SocketBinding{"127.0.0.1", port});
  AddStatusLine("Avvio server...");
  RestartServer();
}

void ApplicationCore::RestartServer() {
  AddStatusLine("Arresto server...");
  ftp_server_.SetActive(false);
  AddStatusLine("Avvio server...");
  ftp_server_.SetActive(true);
}

void ApplicationCore::StopServer() {
  AddStatusLine("Arresto server...");
  ftp_server_.SetActive(false);
}

void ApplicationCore::HandleAfterBind(ftp::FtpServer& server) {
  const uint16_t port = server.bindings_.empty() ? 0 : server.bindings_.front().port_;
  AddStatusLine("Server attivo sulla porta " + std::to_string(port));
}

void ApplicationCore::HandleUserLogin(ftp::FtpSession&, const std::string& user_name,
                                      const std::string& password, bool& authenticated) {
  std::optional<UserRecord> user;
  bool table_failed = false;
  try {
    user = user_table_.LookUp(user_name);
  } catch (const UserTableError&) {
    table_failed = true;
  }
  // Verified outside the lock: a slow hash never holds up other logins or the window.
  // Every answer costs one hash, so its time does not tell whether the user exists.
  authenticated = VerifyLogin(password, user ? &user->password : nullptr, dummy_hash_);
  if (table_failed) throw UserTableError();
  AddStatusLine("Utente: " + user_name +
                (authenticated ? " autenticato con successo" : " non autenticato"));
}

void ApplicationCore::HandleAfterUserLogin(ftp::FtpSession& context) {
  if (const std::optional<UserRecord> user = user_table_.LookUp(context.username_)) {
    context.home_dir_ = user->homedir;
  }
  AddStatusLine("Connesso utente: " + context.username_);
}

void ApplicationCore::HandleClientID(ftp::FtpSession&, const std::string& text) {
  AddStatusLine("ID client: " + text);
}

void ApplicationCore::HandleGetUserRight(ftp::Command& command) {
  if (!ftp::FtpServer::IsAuthenticated(command)) return;
  const std::optional<UserRecord> user = user_table_.LookUp(command.Context().username_);
  std::string text;
  for (Right right : kRights) {
    std::string name = RightField(right);
    for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
    text += name + "=" + (user ? user->RightText(right) : std::string()) + "\n";
  }
  command.Reply().SetReply(700, text);
}

bool ApplicationCore::UserHasRight(const ftp::FtpSession& context, Right right) {
  const std::optional<UserRecord> user = user_table_.LookUp(context.username_);
  return user && user->Grants(right);
}

void ApplicationCore::CheckRight(const ftp::FtpSession& context, Right right) {
  if (!UserHasRight(context, right)) throw std::runtime_error(kPermissionDenied);
}

std::string ApplicationCore::LocalPath(const ftp::FtpSession& context, std::string_view path) {
  return TranslatePath(path, context.home_dir_);
}

void ApplicationCore::HandleChangeDirectory(ftp::FtpSession& context, std::string& directory) {
  CheckRight(context, Right::ChangeDirectory);
  // The engine has resolved the directory; a user without a home directory
  // goes nowhere. The disk is not looked at: a missing directory lists empty.
  LocalPath(context, directory);
}

void ApplicationCore::HandleGetFileSize(ftp::FtpSession& context, const std::string& file_name,
                                        int64_t& size) {
  size = GetSizeOfFile(LocalPath(context, file_name));
}

void ApplicationCore::HandleDeleteFile(ftp::FtpSession& context, const std::string& path_name) {
  CheckRight(context, Right::DeleteFile);
  const std::string local = LocalPath(context, path_name);
  if (::unlink(local.c_str()) != 0) throw std::runtime_error(SystemErrorMessage(errno));
}

void ApplicationCore::HandleRenameFrom(ftp::FtpSession& context, const std::string& path_name) {
  // Renaming changes the user's tree as an upload does.
  CheckRight(context, Right::Upload);
  LocalPath(context, path_name);
}

void ApplicationCore::HandleRenameFile(ftp::FtpSession& context, const std::string& old_name,
                                       const std::string& new_name) {
  // One look-up for both rights: the table is read once per operation.
  const std::optional<UserRecord> user = user_table_.LookUp(context.username_);
  if (!user || !user->Grants(Right::Upload)) throw std::runtime_error(kPermissionDenied);
  const std::string from = LocalPath(context, old_name);
  const std::string to = LocalPath(context, new_name);
  if (user->Grants(Right::DeleteFile)) {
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

void ApplicationCore::HandleMakeDirectory(ftp::FtpSession& context, std::string& directory) {
  CheckRight(context, Right::CreateDirectory);
  const std::string local = LocalPath(context, directory);
  if (::mkdir(local.c_str(), 0777) != 0) throw std::runtime_error(DirectoryErrorMessage(errno));
}

void ApplicationCore::HandleRemoveDirectory(ftp::FtpSession& context, std::string& directory) {
  CheckRight(context, Right::DeleteDirectory);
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

void AddListItem(ftp::ListOutput& listing, const std::string& name, const struct stat& info) {
  ftp::ListOutputItem& item = listing.Add();
  item.item_type_ = S_ISDIR(info.st_mode) ? ftp::DirItemType::Directory : ftp::DirItemType::File;
  item.file_name_ = name;
  item.size_ = info.st_size;
  item.modified_date_ = ftp::LocalDateTimeFromUnix(
      info.st_mtim.tv_sec, static_cast<int>(info.st_mtim.tv_nsec / 1000000));
}

}  // namespace

void ApplicationCore::HandleRetrieveFile(ftp::FtpSession& context, const std::string& file_name,
                                         std::unique_ptr<ftp::Stream>& stream) {
  CheckRight(context, Right::Download);
  const std::string local = LocalPath(context, file_name);
  stream = std::make_unique<ftp::FileStream>(OpenLocked(local, O_RDONLY, LOCK_SH), local);
}

void ApplicationCore::HandleStoreFile(ftp::FtpSession& context, const std::string& file_name,
                                      bool append, std::unique_ptr<ftp::Stream>& stream) {
  CheckRight(context, Right::Upload);
  const std::string local = LocalPath(context, file_name);
  // The lock comes before the truncation, so a file another transfer holds
  // keeps its content. A restarted STOR keeps the bytes before its offset.
  net::UniqueFd fd = OpenLocked(local, O_WRONLY | O_CREAT, LOCK_EX);
  if (!append && context.rest_pos_ == 0 && ::ftruncate(fd.Get(), 0) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(local));
  }
  stream = std::make_unique<ftp::FileStream>(std::move(fd), local);
}

void ApplicationCore::HandleStoreUniqueFile(ftp::FtpSession& context, const std::string& file_name,
                                            std::unique_ptr<ftp::Stream>& stream) {
  CheckRight(context, Right::Upload);
  const std::string local = LocalPath(context, file_name);
  net::UniqueFd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.Valid() && errno == EEXIST) throw ftp::FileExistsError(local);
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(local));
  }
  stream = std::make_unique<ftp::FileStream>(std::move(fd), local);
}

void ApplicationCore::HandleListDirectory(ftp::FtpSession& context, const std::string& path,
                                          ftp::ListOutput& listing, const std::string& command,
                                          const std::string&) {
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
