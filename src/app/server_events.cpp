/*
 * Answers the FTP engine's callbacks for logins, file operations and status lines. CheckLogin
 * verifies a password, and LoggedIn then opens the user's home and hangs it on the session, so
 * session.username_ must be set between the two. File handlers that need a right look the user up
 * again by that name, then pass the client's path to the session's HomeFileSystem. Refusals leave
 * the file handlers as exceptions. The rights thus follow the table during a session, while the
 * home stays the one opened at login.
 */
#include "app/server_events.h"

#include <stdexcept>
#include <utility>

#include "app/home_file_system.h"
#include "app/home_paths.h"
#include "app/password_hash.h"
#include "app/user_rules.h"
#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_session.h"
#include "ftp/data/stream.h"

namespace quillbox::app {

namespace {

// What a logged-in session keeps: its home, opened at login.
class UserSession : public ftp::SessionState {
 public:
  explicit UserSession(std::string_view home_dir) : home(home_dir) {}
  HomeFileSystem home;
};

}  // namespace

ServerEvents::ServerEvents(UserTable& users, StatusLog& status_log)
    : users_(users), status_log_(status_log) {}

void ServerEvents::Listening(uint16_t port) {
  status_log_.AddStatusLine("Server attivo sulla porta " + std::to_string(port));
}

void ServerEvents::Disconnected(ftp::FtpSession& session) {
  const net::Endpoint& peer = session.Connection().Peer();
  // Before login there is no verified name to show, so the line gives the peer's address and port
  // instead.
  status_log_.AddStatusLine(session.authenticated_ ? "Disconnesso utente: " + session.username_
                                                   : "Disconnesso client " + peer.ip + ":" +
                                                         std::to_string(peer.port));
}

void ServerEvents::ConnectionFailed(ftp::FtpSession& session, const std::string& reason) {
  // Carries its own trailing space, so that both forms read well: "Connessione di anna
  // terminata..." and "Connessione terminata...".
  const std::string who = session.authenticated_ ? "di " + session.username_ + " " : "";
  status_log_.AddStatusLine("Connessione " + who + "terminata per un errore: " + reason);
}

void ServerEvents::ConnectionLost(const std::string& reason) {
  status_log_.AddStatusLine("Connessione persa prima di essere servita: " + reason);
}

// Spellings the table takes for one user share a key: "alice " gives the same key as "alice".
std::string ServerEvents::LoginKey(const std::string& user_name) {
  return users_.LoginKey(user_name);
}

bool ServerEvents::CheckLogin(ftp::FtpSession&, const std::string& user_name,
                              const std::string& password) {
  std::optional<UserRecord> user;
  // A table failure is only noted here and thrown after the password check, so that it costs the
  // same hash as a refused login.
  bool table_failed = false;
  try {
    user = users_.LookUp(user_name);
  } catch (const UserTableError&) {
    table_failed = true;
  }
  // Verified outside the lock: a slow hash never holds up other logins or the window.
  // Every answer not already in the cache costs one hash, so its time does not tell
  // whether the user exists; only the right password can be in the cache.
  bool authenticated = false;
  // The stored password is part of the match: once the record's hash changes, the old entry misses
  // and the full check decides.
  if (user && login_cache_.Matches(user_name, user->password, password)) {
    authenticated = true;
  } else {
    // An unknown user is passed as null. The line below reads user->password, so it relies on null
    // never being accepted.
    authenticated = VerifyLogin(password, user ? &user->password : nullptr, dummy_hash_);
    if (authenticated) login_cache_.Remember(user_name, user->password, password);
  }
  if (table_failed) throw UserTableError();
  status_log_.AddStatusLine("Utente: " + user_name +
                            (authenticated ? " autenticato con successo" : " non autenticato"));
  return authenticated;
}

void ServerEvents::LoggedIn(ftp::FtpSession& session) {
  const std::optional<UserRecord> user = users_.LookUp(session.username_);
  // A user without a home logs in all the same; each file operation then says why it fails.
  session.program_state_.reset();
  // The old state was dropped first, so a second login without a home cannot keep the previous
  // user's. The pointer then stays null, which RequireHome reports.
  if (user && !user->homedir.empty()) {
    session.program_state_ = std::make_unique<UserSession>(user->homedir);
  }
  status_log_.AddStatusLine("Connesso utente: " + session.username_);
}

void ServerEvents::ClientIdentified(ftp::FtpSession&, const std::string& text) {
  status_log_.AddStatusLine("ID client: " + text);
}

bool ServerEvents::UserHasRight(const ftp::FtpSession& session, Right right) {
  const std::optional<UserRecord> user = users_.LookUp(session.username_);
  return user && user->Grants(right);
}

// Returns the record so that a caller needing a second right tests it on the same read. A user
// deleted since login is refused like one lacking the right.
UserRecord ServerEvents::RequireRight(const ftp::FtpSession& session, Right right) {
  std::optional<UserRecord> user = users_.LookUp(session.username_);
  if (!user || !user->Grants(right)) throw std::runtime_error(kPermissionDenied);
  // Returning *user plainly would copy the record, because it is not itself a local variable.
  return std::move(*user);
}

void ServerEvents::RequireHome(const ftp::FtpSession& session) {
  if (session.program_state_ == nullptr) throw HomePathError(kNoHomeDirectory);
}

// The cast holds because LoggedIn stores nothing but a UserSession here; another type would be
// undefined behaviour. The reference dies with that state, at the latest at the next LoggedIn.
HomeFileSystem& ServerEvents::Home(const ftp::FtpSession& session) {
  RequireHome(session);
  return static_cast<UserSession*>(session.program_state_.get())->home;
}

// The right is checked before the home, so a user with neither gets "Permission denied."
void ServerEvents::ChangeDirectory(ftp::FtpSession& session, const std::string& directory) {
  RequireRight(session, Right::ChangeDirectory);
  Home(session).CheckDirectory(directory);
}

// Asks for no right, only a home. A missing file gives -1, while a directory throws.
int64_t ServerEvents::FileSize(ftp::FtpSession& session, const std::string& file_name) {
  return Home(session).FileSize(file_name);
}

void ServerEvents::MakeDirectory(ftp::FtpSession& session, const std::string& directory) {
  RequireRight(session, Right::CreateDirectory);
  Home(session).MakeDirectory(directory);
}

void ServerEvents::RemoveDirectory(ftp::FtpSession& session, const std::string& directory) {
  RequireRight(session, Right::DeleteDirectory);
  Home(session).RemoveDirectory(directory);
}

void ServerEvents::DeleteFile(ftp::FtpSession& session, const std::string& path_name) {
  RequireRight(session, Right::DeleteFile);
  Home(session).DeleteFile(path_name);
}

void ServerEvents::RenameFrom(ftp::FtpSession& session, const std::string& old_name) {
  // Renaming changes the user's tree as an upload does.
  RequireRight(session, Right::Upload);
  // Only the home's presence and the name's form are checked, so a missing old_name surfaces
  // later, in RenameFile.
  RequireHome(session);
  HomeRelativePath(old_name);
}

void ServerEvents::RenameFile(ftp::FtpSession& session, const std::string& old_name,
                              const std::string& new_name) {
  // One record supplies both flags. With Upload and DeleteFile, a file may replace a file, but
  // moving /a onto an empty directory /b is refused.
  const UserRecord user = RequireRight(session, Right::Upload);
  // Without the right to delete what is there, the kernel refuses to replace
  // it, with no window between a check and the rename.
  Home(session).Rename(old_name, new_name,
                       {user.Grants(Right::DeleteFile), user.Grants(Right::DeleteDirectory)});
}

std::unique_ptr<ftp::Stream> ServerEvents::RetrieveFile(ftp::FtpSession& session,
                                                        const std::string& file_name) {
  RequireRight(session, Right::Download);
  return Home(session).OpenForDownload(file_name);
}

std::unique_ptr<ftp::Stream> ServerEvents::StoreFile(ftp::FtpSession& session,
                                                     const std::string& file_name, bool append) {
  // Upload alone allows appending and new names. Replacing an existing file also needs DeleteFile,
  // even when rest_pos_ is 3 and its first bytes would stay.
  const UserRecord user = RequireRight(session, Right::Upload);
  return Home(session).OpenForUpload(file_name, append, session.rest_pos_,
                                     user.Grants(Right::DeleteFile));
}

std::unique_ptr<ftp::Stream> ServerEvents::StoreUniqueFile(ftp::FtpSession& session,
                                                           const std::string& file_name) {
  // No delete right is passed on, since this opens a new file rather than replacing one.
  RequireRight(session, Right::Upload);
  return Home(session).OpenNewFile(file_name);
}

void ServerEvents::ListDirectory(ftp::FtpSession& session, const std::string& path,
                                 ftp::ListOutput& listing, Listing what) {
  Home(session).List(path, listing, what);
}

std::chrono::sys_seconds ServerEvents::FileDate(ftp::FtpSession& session,
                                                const std::string& file_name) {
  return Home(session).FileDate(file_name);
}

// Returns the time the file really got, which can differ from the one asked for when the file
// system cannot hold it.
std::chrono::sys_seconds ServerEvents::SetModifiedTime(ftp::FtpSession& session,
                                                       const std::string& file_name,
                                                       std::chrono::sys_seconds modified) {
  RequireRight(session, Right::Upload);
  return Home(session).SetModifiedTime(file_name, modified);
}

// Modes beyond the permission bits are refused by the home: 0640 passes, 04755 does not.
void ServerEvents::ChangeMode(ftp::FtpSession& session, const std::string& file_name,
                              uint32_t mode) {
  RequireRight(session, Right::Upload);
  Home(session).ChangeMode(file_name, mode);
}

void UserRightsCommand::Register(ftp::CommandTables& tables) {
  ftp::CommandHandler& rights = tables.main.Add();
  rights.command_ = "GETUSERRIGHT";
  // The handler captures this, so the command set must outlive the tables it registers in.
  rights.OnCommand = [this](ftp::Command& command) {
    if (!ftp::IsAuthenticated(command)) return;
    const std::optional<UserRecord> user = users_.LookUp(command.Session().username_);
    std::string text;
    // If the record has gone since login, each right is still listed, with nothing after the "=".
    for (Right right : kRights) {
      text += RightName(right) + "=" + (user ? user->RightText(right) : std::string()) + "\n";
    }
    command.Reply().SetReply(700, text);
  };
}

}  // namespace quillbox::app
