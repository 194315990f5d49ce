#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/failed_logins.h"
#include "ftp/control/ftp_session.h"
#include "ftp/control/path_processing.h"
#include "ftp/control/reply.h"
#include "net/intercept.h"
#include "net/tcp.h"

namespace quillbox::ftp {

// One address the server listens on.
struct SocketBinding {
  std::string ip_ = "127.0.0.1";
  uint16_t port_ = 0;
};

class ListOutput;
class Stream;
struct TransferPayload;

enum class DirFormat { DOS, Unix, EPLF, Custom, OSDependent };

// What switching on throws when no binding was set.
inline constexpr char kNoBindingText[] = "No binding to listen on.";

// The FTP server engine. Settings and events are set before the server is
// switched on and only read while it runs. Active may be switched from one
// thread (the window's); events run on the connection threads and must guard
// what they share.
class FtpServer {
 public:
  FtpServer();
  ~FtpServer();  // switches the server off
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // Switching on binds every binding (throws on failure, leaving the server off;
  // with no binding it throws kNoBindingText rather than listen on a default);
  // switching off closes every connection and returns once every thread has ended.
  void SetActive(bool active);
  bool Active() const noexcept { return active_; }

  // Settings.
  std::vector<SocketBinding> bindings_;
  int listen_queue_ = 15;
  size_t max_connections_ = 0;
  RfcReply greeting_{220, ""};
  // 421, not a 3xx: clients read a refusal only from a 4xx or 5xx greeting.
  FtpReply max_connection_reply_{421, "Too many connections. Try again later."};
  FtpReply exception_reply_{500, "Unknown Internal Error"};
  FtpReply reply_unknown_command_{500, "Unknown Command"};
  FtpReply reply_unknown_site_command_{500, "Invalid SITE command."};
  std::vector<std::string> anonymous_accounts_{"anonymous", "ftp", "guest"};
  bool allow_anonymous_login_ = false;
  SecurityOptions security_options_;
  MlsFacts mlsd_facts_;
  DirFormat dir_format_ = DirFormat::Unix;
  PathProcessing path_processing_ = PathProcessing::OSDependent;
  CustomPathProcessor OnCustomPathProcess;
  net::ServerIntercept* intercept_ = nullptr;  // not owned

  // Handler tables. The application adds its own entries to CommandHandlers
  // before the first start; the FTP commands are appended behind them then.
  CommandHandlers command_handlers_{exception_reply_};
  CommandHandlers data_channel_commands_{exception_reply_};
  CommandHandlers site_commands_{exception_reply_};
  CommandHandlers opts_commands_{exception_reply_};

  // Events; an empty function is an unassigned event.
  std::function<void(FtpServer&)> OnAfterBind;
  std::function<void(FtpSession&)> OnConnect;
  std::function<void(FtpSession&, RfcReply&)> OnGreeting;
  std::function<void(FtpSession&)> OnDisconnect;
  std::function<void(FtpSession&, const std::string& user_name, const std::string& password,
                     bool& authenticated)>
      OnUserLogin;
  std::function<void(FtpSession&)> OnAfterUserLogin;
  // The form of a user name under which login attempts are gated and refusals
  // counted: every spelling that reaches one account must give one key, or a
  // guesser could spread over them (trailing blanks, letter case, encodings).
  // It must not depend on whether the account exists. Unassigned: the name as sent.
  std::function<std::string(const std::string& user_name)> OnGetLoginKey;
  std::function<void(FtpSession&, const std::string& account, bool& accepted)> OnUserAccount;
  std::function<void(FtpSession&, const std::string& client_id)> OnClientID;
  std::function<void(FtpSession&, const std::string& file_name, int64_t& size)> OnGetFileSize;
  std::function<void(FtpSession&, std::string& directory)> OnChangeDirectory;
  std::function<void(FtpSession&, std::string& directory)> OnMakeDirectory;
  std::function<void(FtpSession&, std::string& directory)> OnRemoveDirectory;
  std::function<void(FtpSession&, const std::string& path_name)> OnDeleteFile;
  std::function<void(FtpSession&, const std::string& old_name, const std::string& new_name)>
      OnRenameFile;
  // A readable stream of the file (positioned anywhere), or none; may throw to refuse.
  std::function<void(FtpSession&, const std::string& file_name, std::unique_ptr<Stream>& stream)>
      OnRetrieveFile;
  // A writable stream of the file; append for APPE. May throw to refuse.
  std::function<void(FtpSession&, const std::string& file_name, bool append,
                     std::unique_ptr<Stream>& stream)>
      OnStoreFile;
  // STOU: a stream of a new file of that name; throws FileExistsError when the
  // name is taken (the engine then tries the next one).
  std::function<void(FtpSession&, const std::string& file_name, std::unique_ptr<Stream>& stream)>
      OnStoreUniqueFile;
  // Fills the listing with the entries of a directory (path ends in "/"), or
  // with the object itself for MLST.
  std::function<void(FtpSession&, const std::string& path, ListOutput& listing,
                     const std::string& command, const std::string& switches)>
      OnListDirectory;
  // Raised by RNFR when assigned, with the resolved source; may refuse by throwing.
  std::function<void(FtpSession&, const std::string& old_name)> OnRenameFrom;
  // MDTM: the file's modification time in UTC. Throws to refuse (a missing
  // file, a directory).
  std::function<void(FtpSession&, const std::string& file_name, std::chrono::sys_seconds& modified)>
      OnGetFileDate;
  // MFMT, SITE UTIME: sets the file's modification time, given in UTC, and
  // gives back the time the file holds afterwards, which a file system that
  // cannot hold the one asked for has moved to the nearest it can. Throws to refuse.
  std::function<void(FtpSession&, const std::string& file_name, std::chrono::sys_seconds& modified)>
      OnSetModifiedTime;
  // SITE CHMOD: sets the permission bits of a file or directory; `mode` is at
  // most 07777, and which bits are allowed is the handler's choice. Throws to refuse.
  std::function<void(FtpSession&, const std::string& file_name, uint32_t mode)> OnSiteCHMOD;
  // Only whether these are assigned matters to the engine so far.
  std::function<void()> OnSetCreationTime, OnCRCFile, OnCombineFiles, OnAvailDiskSpace,
      OnCompleteDirSize, OnRemoveDirectoryAll, OnHostCheck, OnSetATTRIB, OnSiteUMASK, OnSiteCHOWN,
      OnSiteCHGRP, OnSiteUTIME;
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

  // Live connections, for tests and the status of a stop.
  size_t SessionCount() const;
  // The port of the first binding's listening socket (useful when it was 0).
  uint16_t BoundPort() const;

  // HELP's column layout of a list of names, as text with CR after each row.
  static std::string HelpText(const std::vector<std::string>& names);

  // Shared by the command handlers.
  void ReplyUnknownCommand(FtpSession& session, const std::string& line);
  void ReplySyntaxError(FtpSession& session, const std::string& line);
  void ReplySyntaxError(Command& command);
  static bool IsAuthenticated(Command& command);
  static void ReplyNotImplemented(Command& command);
  static void ReplyFileActionAborted(Command& command);
  static void ReplyWrongArgumentCount(Command& command);
  static void ReplyCommandSuccessful(Command& command, int code);

 private:
  struct ConnectionSlot;

  void StartListening();
  void StopListening();
  void TerminateContexts();
  void ListenerRun(net::TcpListener& listener);
  void ConnectionRun(ConnectionSlot& slot);
  void SessionCreated(FtpSession& session);
  void Greet(FtpSession& session);
  bool ExecuteNextCommand(FtpSession& session);
  // The next command line, or 421 and ReadResult::Closed when the login or
  // idle time limit passes first.
  FtpSession::ReadResult ReadWithinTimeLimit(FtpSession& session, std::string* line,
                                             bool* too_long);
  // Waits up to wait_ms (-1: no limit) for input on the control connection;
  // false when the time ran out first.
  static bool WaitForCommandInput(FtpSession& session, int wait_ms);
  void ReapFinished();

  // Fills the handler tables, one function per table.
  void InitializeCommandHandlers();
  void AddMainCommands();
  void AddDataChannelCommands();
  void AddSiteCommands();
  void AddOptsCommands();
  bool IsTLSSupported() const noexcept { return false; }

  // Command handlers (the engine's own method names).
  void CommandUSER(Command& command);
  void CommandPASS(Command& command);
  void CommandACCT(Command& command);
  void CommandREIN(Command& command);
  void CommandXAUT(Command& command);
  void AuthenticateUser(Command& command);
  void DisconUser(Command& command);
  // Waits until the refusal's turn to be answered comes, later for a name that
  // keeps failing; a stop of the server ends the wait.
  void DelayRefusal(FtpSession& session, FailedLogins::Attempt& attempt);
  void CommandHELP(Command& command);
  void CommandSYST(Command& command);
  void CommandSTAT(Command& command);
  void CommandFEAT(Command& command);
  void CommandOPTS(Command& command);
  void CommandOptsUTF8(Command& command);
  void CommandOptsMLST(Command& command);
  void CommandCLNT(Command& command);
  void CommandSITE(Command& command);
  void CommandSiteHELP(Command& command);
  void CommandSiteZONE(Command& command);
  void CommandSiteUTIME(Command& command);
  void CommandSiteCHMOD(Command& command);
  void CommandWithoutEngine(Command& command);
  void CommandCWD(Command& command);
  void CommandCDUP(Command& command);
  void CommandPWD(Command& command);
  void CommandMKD(Command& command);
  void CommandRMD(Command& command);
  void CommandDELE(Command& command);
  void CommandRNFR(Command& command);
  void CommandRNTO(Command& command);
  void CommandSIZE(Command& command);
  void CommandMDTM(Command& command);
  void CommandMFMT(Command& command);
  void CommandPORT(Command& command);
  void CommandEPRT(Command& command);
  void CommandPASV(Command& command);
  void CommandSPSV(Command& command);
  void CommandEPSV(Command& command);
  bool InternalPASV(Command& command, std::string* address, uint16_t* port);
  void CommandRETR(Command& command);
  void CommandSSAP(Command& command);
  void CommandREST(Command& command);
  void CommandALLO(Command& command);
  void CommandABOR(Command& command);
  void CommandTYPE(Command& command);
  void CommandMODE(Command& command);
  void CommandSTRU(Command& command);
  void CommandOptsModeZ(Command& command);
  void CommandLIST(Command& command);
  void CommandMLSD(Command& command);
  void CommandMLST(Command& command);
  // The 425 refusal of a transfer when no data port is set up or it was denied;
  // true when the transfer may go ahead.
  static bool RequireDataConnection(Command& command);
  // Hands the payload to the data channel, sends the preliminary reply, runs
  // the transfer and then the command lines that arrived meanwhile.
  void StartTransfer(Command& command, TransferPayload payload, int preliminary_code,
                     const std::string& preliminary_text);
  // `given_path` is the path as the client wrote it: the name form prints
  // entries that a file name or pattern selected under its directory part.
  void ListDirectory(FtpSession& session, std::string path, std::vector<std::string>& lines,
                     bool details, const std::string& command, const std::string& switches,
                     std::string_view given_path = {});
  // Resolves a command argument against the session's current directory.
  std::string ResolvePath(const FtpSession& session, std::string_view path) const;

  std::atomic<bool> active_{false};
  bool command_handlers_initialized_ = false;

  std::mutex listeners_lock_;  // guards listeners_
  struct Listener {
    std::unique_ptr<net::TcpListener> socket;
    std::jthread thread;
  };
  std::vector<Listener> listeners_;

  mutable std::mutex sessions_lock_;  // guards slots_ and each slot's session pointer
  std::list<std::unique_ptr<ConnectionSlot>> slots_;
  std::condition_variable slot_done_;  // a connection thread has finished; with sessions_lock_

  FailedLogins failed_logins_;
};

}  // namespace quillbox::ftp
