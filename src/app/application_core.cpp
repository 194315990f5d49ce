#include "app/application_core.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.h"
#include "app/home_paths.h"
#include "app/password_hash.h"
#include "app/user_rules.h"
#include "ftp/data/stream.h"
#include "ftp/data/zlib_library.h"
#include "ftp/listing/list_output.h"

namespace quillbox::app {

namespace {

// The status of what a resolved FTP path names inside the home, links
// followed the way every path is; false when it cannot be read.
bool StatInHome(const HomeDirectory& home, const std::string& ftp_path, struct stat& info) {
  const UniqueFd fd = home.Open(ftp_path, O_PATH);
  return fd.Valid() && ::fstat(fd.Get(), &info) == 0;
}

// As StatInHome, and a link that leads nowhere inside the home is described
// as itself: it is an entry of its directory all the same.
bool StatEntryInHome(const HomeDirectory& home, const std::string& ftp_path, struct stat& info) {
  if (StatInHome(home, ftp_path, info)) return true;
  const int error = errno;
  const HomeDirectory::Entry entry = home.OpenParent(ftp_path);
  if (entry.parent.Valid() &&
      ::fstatat(entry.parent.Get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  errno = error;
  return false;
}

}  // namespace

ApplicationCore::ApplicationCore(std::filesystem::path data_dir, StatusLog& status_log)
    : data_dir_(std::move(data_dir)), status_log_(status_log), user_table_(data_dir_.string()) {
  using ftp::FtpSession;
  ftp::FtpServer& server = ftp_server_;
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
  server.OnGetLoginKey = [this](const std::string& user_name) {
    return user_table_.LoginKey(user_name);
  };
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
  // MODE Z is served but not offered: lftp (4.9) uses whatever FEAT offers,
  // and with MODE Z and UTF-8 names together it drops the end of listings it
  // has fully received, so a mirror silently misses files. No other common
  // client uses MODE Z unasked.
  server.offer_mode_z_ = false;

  ftp::CommandHandler& rights = server.command_handlers_.Add();
  rights.command_ = "GETUSERRIGHT";
  rights.OnCommand = [this](ftp::Command& command) { HandleGetUserRight(command); };

  server.OnGetFileDate = [this](FtpSession& c, const std::string& name,
                                std::chrono::sys_seconds& modified) {
    HandleGetFileDate(c, name, modified);
  };
  server.OnSetModifiedTime = [this](FtpSession& c, const std::string& name,
                                    std::chrono::sys_seconds& modified) {
    HandleSetModifiedTime(c, name, modified);
  };
  server.OnSiteCHMOD = [this](FtpSession& c, const std::string& name, uint32_t mode) {
    HandleSiteCHMOD(c, name, mode);
  };
}

ApplicationCore::~ApplicationCore() { ftp_server_.SetActive(false); }

void ApplicationCore::Startup() {
  Load();
  AddStatusLine("Avvio server...");
  RestartServer();
}

void ApplicationCore::Load() {
  loaded_ = false;
  AddStatusLine("Carico informazioni utenti");
  user_table_.Open();
  AddStatusLine("Carico configurazione");
  const std::string ini_path = (data_dir_ / kIniFileName).string();
  for (const std::string& warning : ConfigWarnings(ini_path)) AddStatusLine(warning);
  // At the cost of this directory's new passwords, so that an unknown name takes as
  // long as a known one.
  dummy_hash_ = DummyHash(user_table_.PasswordWidth(), ReadPasswordCost(ini_path));
  const uint16_t port = ReadPort(ini_path);
  const ServerLimits limits = ReadServerLimits(ini_path);
  ftp_server_.max_connections_ = static_cast<size_t>(limits.max_connections);
  ftp_server_.login_timeout_ = std::chrono::seconds(limits.login_timeout_s);
  ftp_server_.idle_timeout_ = std::chrono::seconds(limits.idle_timeout_s);
  // No limit on a stall is a wait of a year.
  ftp_server_.transfer_stall_timeout_ = limits.transfer_stall_s > 0
                                            ? std::chrono::seconds(limits.transfer_stall_s)
                                            : std::chrono::seconds(std::chrono::days(365));
  ftp_server_.bindings_.clear();
  ftp_server_.bindings_.push_back(ftp::SocketBinding{"127.0.0.1", port});
  loaded_ = true;
}

void ApplicationCore::RestartServer() {
  AddStatusLine("Arresto server...");
  ftp_server_.SetActive(false);
  // A start-up that failed before the server was configured left nothing to start:
  // the table and the settings are read again first.
  if (!loaded_) Load();
  AddStatusLine("Avvio server...");
  ftp_server_.SetActive(true);
}

void ApplicationCore::ReloadServer() {
  loaded_ = false;
  RestartServer();
}

uint16_t ApplicationCore::ConfiguredPort() const {
  if (loaded_ && !ftp_server_.bindings_.empty()) return ftp_server_.bindings_.front().port_;
  return ReadPort((data_dir_ / kIniFileName).string());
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
  // Every answer not already in the cache costs one hash, so its time does not tell
  // whether the user exists; only the right password can be in the cache.
  if (user && login_cache_.Matches(user_name, user->password, password)) {
    authenticated = true;
  } else {
    authenticated = VerifyLogin(password, user ? &user->password : nullptr, dummy_hash_);
    if (authenticated) login_cache_.Remember(user_name, user->password, password);
  }
  if (table_failed) throw UserTableError();
  AddStatusLine("Utente: " + user_name +
                (authenticated ? " autenticato con successo" : " non autenticato"));
}

void ApplicationCore::HandleAfterUserLogin(ftp::FtpSession& session) {
  if (const std::optional<UserRecord> user = user_table_.LookUp(session.username_)) {
    session.home_dir_ = user->homedir;
  }
  AddStatusLine("Connesso utente: " + session.username_);
}

void ApplicationCore::HandleClientID(ftp::FtpSession&, const std::string& text) {
  AddStatusLine("ID client: " + text);
}

void ApplicationCore::HandleGetUserRight(ftp::Command& command) {
  if (!ftp::FtpServer::IsAuthenticated(command)) return;
  const std::optional<UserRecord> user = user_table_.LookUp(command.Session().username_);
  std::string text;
  for (Right right : kRights) {
    text += RightName(right) + "=" + (user ? user->RightText(right) : std::string()) + "\n";
  }
  command.Reply().SetReply(700, text);
}

bool ApplicationCore::UserHasRight(const ftp::FtpSession& session, Right right) {
  const std::optional<UserRecord> user = user_table_.LookUp(session.username_);
  return user && user->Grants(right);
}

void ApplicationCore::CheckRight(const ftp::FtpSession& session, Right right) {
  if (!UserHasRight(session, right)) throw std::runtime_error(kPermissionDenied);
}

std::string ApplicationCore::LocalPath(const ftp::FtpSession& session, std::string_view path) {
  return TranslatePath(path, session.home_dir_);
}

UserRecord ApplicationCore::RequireRight(const ftp::FtpSession& session, Right right) {
  std::optional<UserRecord> user = user_table_.LookUp(session.username_);
  if (!user || !user->Grants(right)) throw std::runtime_error(kPermissionDenied);
  return std::move(*user);
}

void ApplicationCore::HandleChangeDirectory(ftp::FtpSession& session, std::string& directory) {
  CheckRight(session, Right::ChangeDirectory);
  // The engine has resolved the directory; it must be one, or the client
  // would go on working in a directory that is not there.
  const UniqueFd fd = HomeDirectory(session.home_dir_).Open(directory, O_PATH | O_DIRECTORY);
  if (fd.Valid()) return;
  const int error = errno;
  if (error == ENOENT) throw std::runtime_error(FtpPathName(directory) + ": No such directory.");
  throw std::runtime_error(PathErrorMessage(directory, error));
}

void ApplicationCore::HandleGetFileSize(ftp::FtpSession& session, const std::string& file_name,
                                        int64_t& size) {
  struct stat info {};
  size = StatInHome(HomeDirectory(session.home_dir_), file_name, info) ? info.st_size : -1;
  // A directory has no size a client could transfer.
  if (size >= 0 && S_ISDIR(info.st_mode)) {
    throw std::runtime_error(FtpPathName(file_name) + ": Not a plain file.");
  }
}

void ApplicationCore::HandleDeleteFile(ftp::FtpSession& session, const std::string& path_name) {
  CheckRight(session, Right::DeleteFile);
  const HomeDirectory::Entry entry = HomeDirectory(session.home_dir_).OpenParent(path_name);
  if (!entry.parent.Valid() || ::unlinkat(entry.parent.Get(), entry.name.c_str(), 0) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

void ApplicationCore::HandleRenameFrom(ftp::FtpSession& session, const std::string& path_name) {
  // Renaming changes the user's tree as an upload does.
  CheckRight(session, Right::Upload);
  LocalPath(session, path_name);
}

void ApplicationCore::HandleRenameFile(ftp::FtpSession& session, const std::string& old_name,
                                       const std::string& new_name) {
  const UserRecord user = RequireRight(session, Right::Upload);
  const HomeDirectory home(session.home_dir_);
  const HomeDirectory::Entry from = home.OpenParent(old_name);
  if (!from.parent.Valid()) throw std::runtime_error(SystemErrorMessage(errno));
  const HomeDirectory::Entry to = home.OpenParent(new_name);
  if (!to.parent.Valid()) throw std::runtime_error(SystemErrorMessage(errno));
  // What a rename may replace is of the kind it moves: a directory only an
  // empty directory, anything else only a non-directory.
  struct stat source {};
  if (::fstatat(from.parent.Get(), from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
  const Right replace_right = S_ISDIR(source.st_mode) ? Right::DeleteDirectory : Right::DeleteFile;
  // Without the right to delete what is there, the kernel refuses to replace
  // it, with no window between a check and the rename.
  const unsigned flags = user.Grants(replace_right) ? 0 : RENAME_NOREPLACE;
  if (::renameat2(from.parent.Get(), from.name.c_str(), to.parent.Get(), to.name.c_str(), flags) !=
      0) {
    if (errno == EEXIST && flags != 0) throw std::runtime_error(kPermissionDenied);
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

void ApplicationCore::HandleMakeDirectory(ftp::FtpSession& session, std::string& directory) {
  CheckRight(session, Right::CreateDirectory);
  const HomeDirectory::Entry entry = HomeDirectory(session.home_dir_).OpenParent(directory);
  if (entry.parent.Valid() && ::mkdirat(entry.parent.Get(), entry.name.c_str(), 0777) == 0) return;
  const int error = errno;
  struct stat existing {};
  if (error == EEXIST &&
      ::fstatat(entry.parent.Get(), entry.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode)) {
    throw std::runtime_error("Directory already exists.");
  }
  throw std::runtime_error(DirectoryErrorMessage(error));
}

void ApplicationCore::HandleRemoveDirectory(ftp::FtpSession& session, std::string& directory) {
  CheckRight(session, Right::DeleteDirectory);
  const HomeDirectory::Entry entry = HomeDirectory(session.home_dir_).OpenParent(directory);
  // The home itself is the user's root, not one of its directories.
  if (entry.name == ".") throw std::runtime_error(DirectoryErrorMessage(EACCES));
  if (!entry.parent.Valid() ||
      ::unlinkat(entry.parent.Get(), entry.name.c_str(), AT_REMOVEDIR) != 0) {
    throw std::runtime_error(DirectoryErrorMessage(errno));
  }
}

namespace {

// Every open for a transfer: O_NONBLOCK so that a FIFO cannot hold the open
// (and with it the server's stop) until someone writes to it; O_NOCTTY so a
// terminal never becomes the server's.
constexpr int kTransferOpenFlags = O_NONBLOCK | O_NOCTTY;

// Takes a file opened with kTransferOpenFlags for a transfer: only a regular
// file will do (a FIFO or device is no file of the user's), and the lock is
// never waited for: a file another transfer holds fails at once. Throws
// "Unable to open file" for `ftp_path` when `fd` is invalid or refused.
UniqueFd LockRegularFile(UniqueFd fd, const std::string& ftp_path, int lock) {
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::flock(fd.Get(), lock | LOCK_NB) != 0 ||
      ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(ftp_path));
  }
  return fd;
}

void AddListItem(ftp::ListOutput& listing, std::string_view name, const struct stat& info) {
  ftp::ListOutputItem& item = listing.Add();
  item.item_type_ = S_ISDIR(info.st_mode) ? ftp::DirItemType::Directory : ftp::DirItemType::File;
  item.file_name_ = name;
  item.size_ = info.st_size;
  // The moment itself, not the local clock: an hour that repeats when daylight
  // saving ends could not be turned back into it.
  item.modified_ = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)) +
                   std::chrono::milliseconds(info.st_mtim.tv_nsec / 1000000);
}

// Adds an item for each entry of the open directory `fd`, the FTP path `path`,
// whose name matches `pattern` (every entry when it is null).
void AddDirectoryEntries(ftp::ListOutput& listing, const HomeDirectory& home, UniqueFd fd,
                         const std::string& path, const char* pattern) {
  // The stream gets its own descriptor: it closes it itself.
  DIR* dir = ::fdopendir(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) throw std::runtime_error(PathErrorMessage(path, errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  const std::string prefix = path.back() == '/' ? path : path + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // A pattern picks names of the directory, never the directory itself or its parent.
    if (pattern != nullptr &&
        (name == "." || name == ".." || ::fnmatch(pattern, entry->d_name, 0) != 0)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link shows what it leads to, found the way every other path is; a
    // link that leads nowhere inside the home shows as itself.
    if (S_ISLNK(info.st_mode) && name.find_first_of("\r\n") == std::string_view::npos)
      StatInHome(home, prefix + std::string(name), info);
    AddListItem(listing, name, info);
  }
}

}  // namespace

void ApplicationCore::HandleRetrieveFile(ftp::FtpSession& session, const std::string& file_name,
                                         std::unique_ptr<ftp::Stream>& stream) {
  CheckRight(session, Right::Download);
  const HomeDirectory home(session.home_dir_);
  UniqueFd fd =
      LockRegularFile(home.Open(file_name, O_RDONLY | kTransferOpenFlags), file_name, LOCK_SH);
  stream = std::make_unique<ftp::FileStream>(std::move(fd), file_name);
}

void ApplicationCore::HandleStoreFile(ftp::FtpSession& session, const std::string& file_name,
                                      bool append, std::unique_ptr<ftp::Stream>& stream) {
  const UserRecord user = RequireRight(session, Right::Upload);
  const bool may_replace = user.Grants(Right::DeleteFile);
  // A restarted STOR writes over an existing file from its offset on and cuts
  // what follows: a replacement as much as a plain STOR onto the name.
  const bool restart = !append && session.rest_pos_ > 0;
  if (restart && !may_replace) throw std::runtime_error(kPermissionDenied);
  int flags = O_WRONLY | kTransferOpenFlags;
  if (!restart) flags |= O_CREAT;
  // Without the right to delete, an existing file must survive: the kernel
  // refuses to open it, with no window between a check and the open.
  if (!append && !may_replace) flags |= O_EXCL;
  UniqueFd opened = HomeDirectory(session.home_dir_).Open(file_name, flags, 0666);
  if (!opened.Valid() && errno == EEXIST) throw std::runtime_error(kPermissionDenied);
  // The lock comes before the truncation, so a file another transfer holds
  // keeps its content. A restarted STOR keeps the bytes before its offset.
  UniqueFd fd = LockRegularFile(std::move(opened), file_name, LOCK_EX);
  // A file that is empty already is not cut: on ext4 a cut to zero makes the
  // close write the whole upload out before the transfer's reply.
  struct stat info {};
  const bool empty = ::fstat(fd.Get(), &info) == 0 && info.st_size == 0;
  if (!append && !restart && !empty && ::ftruncate(fd.Get(), 0) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(file_name));
  }
  stream = std::make_unique<ftp::FileStream>(std::move(fd), file_name);
}

void ApplicationCore::HandleStoreUniqueFile(ftp::FtpSession& session, const std::string& file_name,
                                            std::unique_ptr<ftp::Stream>& stream) {
  CheckRight(session, Right::Upload);
  UniqueFd opened = HomeDirectory(session.home_dir_)
                        .Open(file_name, O_WRONLY | O_CREAT | O_EXCL | kTransferOpenFlags, 0666);
  if (!opened.Valid() && errno == EEXIST) throw ftp::FileExistsError(file_name);
  stream = std::make_unique<ftp::FileStream>(LockRegularFile(std::move(opened), file_name, LOCK_EX),
                                             file_name);
}

void ApplicationCore::HandleListDirectory(ftp::FtpSession& session, const std::string& path,
                                          ftp::ListOutput& listing, const std::string& command,
                                          const std::string&) {
  const HomeDirectory home(session.home_dir_);
  if (command == "MLST") {
    const std::string name = FtpPathName(path);
    struct stat info {};
    if (!StatEntryInHome(home, name, info)) {
      throw std::runtime_error(PathErrorMessage(path, errno));
    }
    AddListItem(listing, name, info);
    return;
  }
  UniqueFd fd = home.Open(path, O_RDONLY | O_DIRECTORY);
  if (fd.Valid()) return AddDirectoryEntries(listing, home, std::move(fd), path, nullptr);
  const int error = errno;
  // LIST and NLST also take the name of a file, or a pattern of names in the
  // last part of the path; MLSD lists directories only.
  if (command == "MLSD") throw std::runtime_error(PathErrorMessage(path, error));
  const std::string name = FtpPathName(path);
  const size_t slash = name.rfind('/');
  const std::string parent = name.substr(0, slash + 1);
  const std::string last = name.substr(slash + 1);
  struct stat info {};
  if ((error == ENOTDIR || error == ENOENT || error == ELOOP) &&
      StatEntryInHome(home, name, info)) {
    listing.lists_named_entries_ = true;
    AddListItem(listing, last, info);
    return;
  }
  if (error != ENOENT || last.find_first_of("*?[") == std::string::npos) {
    throw std::runtime_error(PathErrorMessage(path, error));
  }
  // Only the last name is a pattern: the directory it searches is resolved
  // inside the home as every path is.
  UniqueFd parent_fd = home.Open(parent, O_RDONLY | O_DIRECTORY);
  if (!parent_fd.Valid()) throw std::runtime_error(PathErrorMessage(parent, errno));
  listing.lists_named_entries_ = true;
  AddDirectoryEntries(listing, home, std::move(parent_fd), parent, last.c_str());
  if (listing.Count() == 0) throw std::runtime_error("No files found.");
}

namespace {

// The object a resolved FTP path names, found the way every path is (links
// followed only inside the home), held by an O_PATH descriptor. Throws the
// system error when there is none.
UniqueFd ResolveInHome(const ftp::FtpSession& session, const std::string& ftp_path) {
  UniqueFd fd = HomeDirectory(session.home_dir_).Open(ftp_path, O_PATH);
  if (!fd.Valid()) throw std::runtime_error(SystemErrorMessage(errno));
  return fd;
}

// The name under which the calls that take no descriptor (chmod, utimensat)
// reach the object an O_PATH descriptor holds: the object itself, not a name
// looked up again, which a rename or a new link could have changed meanwhile.
std::string DescriptorPath(const UniqueFd& fd) {
  return "/proc/self/fd/" + std::to_string(fd.Get());
}

}  // namespace

void ApplicationCore::HandleGetFileDate(ftp::FtpSession& session, const std::string& file_name,
                                        std::chrono::sys_seconds& modified) {
  struct stat info {};
  if (!StatInHome(HomeDirectory(session.home_dir_), file_name, info) || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("\"" + file_name + "\": no such file.");
  }
  modified = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

void ApplicationCore::HandleSetModifiedTime(ftp::FtpSession& session, const std::string& file_name,
                                            std::chrono::sys_seconds& modified) {
  CheckRight(session, Right::Upload);
  const UniqueFd target = ResolveInHome(session, file_name);
  const timespec times[2] = {{0, UTIME_OMIT}, {modified.time_since_epoch().count(), 0}};
  if (::utimensat(AT_FDCWD, DescriptorPath(target).c_str(), times, 0) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
  // The kernel moves a time the file system cannot hold (ext4: after 2446 or
  // before 1902) to the nearest it can, without an error.
  struct stat info {};
  if (::fstat(target.Get(), &info) != 0) throw std::runtime_error(SystemErrorMessage(errno));
  modified = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

void ApplicationCore::HandleSiteCHMOD(ftp::FtpSession& session, const std::string& file_name,
                                      uint32_t mode) {
  CheckRight(session, Right::Upload);
  // A set-id bit would let whoever runs the file act as its owner, the server's account.
  if ((mode & ~0777u) != 0) {
    throw std::runtime_error(
        "Only permission bits (at most 777) can be set: no set-id or sticky bits.");
  }
  const UniqueFd target = ResolveInHome(session, file_name);
  if (::chmod(DescriptorPath(target).c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

}  // namespace quillbox::app
