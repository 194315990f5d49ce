#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ftp/control/ftp_session.h"
#include "ftp/control/path_processing.h"
#include "net/intercept.h"

// The boundary between the FTP engine and the program that runs it: what the
// program sets before a start (FtpServerOptions) and what the engine asks of
// it while connections run (FtpEvents).
namespace quillbox::ftp {

class ListOutput;
class Stream;

// One address the server listens on.
struct SocketBinding {
  std::string ip_ = "127.0.0.1";
  uint16_t port_ = 0;
};

enum class DirFormat { DOS, Unix, EPLF, Custom, OSDependent };

// What switching on throws when no binding was set.
inline constexpr char kNoBindingText[] = "No binding to listen on.";

// Settings, fixed for the life of a server.
struct FtpServerOptions {
  std::vector<SocketBinding> bindings_;
  int listen_queue_ = 15;
  size_t max_connections_ = 0;  // 0: no limit
  std::string greeting_;        // the text of the 220 greeting
  std::vector<std::string> anonymous_accounts_{"anonymous", "ftp", "guest"};
  bool allow_anonymous_login_ = false;
  SecurityOptions security_options_;
  MlsFacts mlsd_facts_;
  DirFormat dir_format_ = DirFormat::Unix;
  PathProcessing path_processing_ = PathProcessing::OSDependent;
  net::ServerIntercept* intercept_ = nullptr;  // not owned; sees every control connection
  bool has_compressor_ = false;
  // Whether FEAT tells clients of MODE Z (when there is a compressor). MODE Z
  // itself is served either way, to a client that asks for it.
  bool offer_mode_z_ = true;
  // Passive ports; a range is used only when both bounds are non-zero.
  uint16_t pasv_bound_port_min_ = 0;
  uint16_t pasv_bound_port_max_ = 0;
  // How long a passive channel waits for its client to connect.
  std::chrono::milliseconds data_connection_timeout_{60000};
  // A transfer whose data connection moves nothing for this long ends with 426.
  std::chrono::milliseconds transfer_stall_timeout_{std::chrono::minutes(5)};
  // A connection that has not logged in this long after it came, or a logged-in
  // one that sends nothing for this long, is closed with 421; zero: no limit.
  std::chrono::milliseconds login_timeout_{0};
  std::chrono::milliseconds idle_timeout_{0};
};

// What the engine asks of the program. Calls come on the connection threads
// (Listening on the thread that switches the server on) and must guard what
// they share. Paths are resolved FTP paths (see path_processing.h). A call
// refuses by throwing: the message of a std::exception becomes the text of
// the command's error reply.
class FtpEvents {
 public:
  virtual ~FtpEvents() = default;

  // The server listens on `port` (the first binding's).
  virtual void Listening(uint16_t port) { (void)port; }
  // A connection has ended, whatever ended it; the session is still whole.
  virtual void Disconnected(FtpSession& session) { (void)session; }
  // A connection ended for `reason`, an error rather than a QUIT, a close by
  // the client between commands or a stop: the client went away mid-line or
  // mid-reply, a write failed, the traffic log refused a line.
  virtual void ConnectionFailed(FtpSession& session, const std::string& reason) {
    (void)session;
    (void)reason;
  }
  // The listener lost a connection it had accepted before serving it (a reset,
  // no thread to be had), for `reason`; it goes on accepting.
  virtual void ConnectionLost(const std::string& reason) { (void)reason; }

  // The form of a user name under which login attempts are gated and refusals
  // counted: every spelling that reaches one account must give one key, or a
  // guesser could spread over them (trailing blanks, letter case, encodings).
  // It must not depend on whether the account exists.
  virtual std::string LoginKey(const std::string& user_name) { return user_name; }
  // Whether the password opens the account. The engine wipes its copy of the
  // password when this returns; the program keeps none either.
  virtual bool CheckLogin(FtpSession& session, const std::string& user_name,
                          const std::string& password) = 0;
  // The session has logged in: the program sets what it needs (its home).
  virtual void LoggedIn(FtpSession& session) = 0;
  // CLNT: the name the client gives itself.
  virtual void ClientIdentified(FtpSession& session, const std::string& text) = 0;

  // CWD and CDUP: refuses unless `directory` is a directory the user may enter.
  virtual void ChangeDirectory(FtpSession& session, const std::string& directory) = 0;
  // SIZE: the file's size, or -1 when there is none.
  virtual int64_t FileSize(FtpSession& session, const std::string& file_name) = 0;
  virtual void MakeDirectory(FtpSession& session, const std::string& directory) = 0;
  virtual void RemoveDirectory(FtpSession& session, const std::string& directory) = 0;
  virtual void DeleteFile(FtpSession& session, const std::string& path_name) = 0;
  // RNFR, before the engine remembers the source: may refuse it.
  virtual void RenameFrom(FtpSession& session, const std::string& old_name) = 0;
  virtual void RenameFile(FtpSession& session, const std::string& old_name,
                          const std::string& new_name) = 0;

  // A readable stream of the file (positioned anywhere).
  virtual std::unique_ptr<Stream> RetrieveFile(FtpSession& session,
                                               const std::string& file_name) = 0;
  // A writable stream of the file; APPE appends.
  virtual std::unique_ptr<Stream> StoreFile(FtpSession& session, const std::string& file_name,
                                            bool append) = 0;
  // STOU: a stream of a new file of that name; throws FileExistsError when the
  // name is taken (the engine then tries the next one).
  virtual std::unique_ptr<Stream> StoreUniqueFile(FtpSession& session,
                                                  const std::string& file_name) = 0;

  // What a listing command asks for.
  enum class Listing { Entries, Matching, Object };
  // Fills the listing: Entries, the entries of the directory `path` (MLSD);
  // Matching, as Entries, or else the file `path` names or the entries
  // matching a pattern in its last name (LIST, NLST, STAT); Object, the object
  // itself (MLST). `path` ends in "/".
  virtual void ListDirectory(FtpSession& session, const std::string& path, ListOutput& listing,
                             Listing what) = 0;

  // MDTM: the file's modification time in UTC.
  virtual std::chrono::sys_seconds FileDate(FtpSession& session, const std::string& file_name) = 0;
  // MFMT, SITE UTIME: sets the modification time, given in UTC, and gives back
  // the time the file holds afterwards, which a file system that cannot hold
  // the one asked for has moved to the nearest it can.
  virtual std::chrono::sys_seconds SetModifiedTime(FtpSession& session,
                                                   const std::string& file_name,
                                                   std::chrono::sys_seconds modified) = 0;
  // SITE CHMOD: `mode` is at most 07777; which bits are allowed is the program's choice.
  virtual void ChangeMode(FtpSession& session, const std::string& file_name, uint32_t mode) = 0;
};

}  // namespace quillbox::ftp
