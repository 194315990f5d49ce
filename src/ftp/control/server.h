#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/context.h"
#include "ftp/control/reply.h"
#include "ftp/data/path_processing.h"
#include "ftp/data/stream.h"
#include "ftp/listing/list_output.h"
#include "net/intercept.h"
#include "net/tcp.h"

namespace quillbox::ftp {

// A listing line as it may go out on the control connection: a file name's
// CR or LF would end the line there and let the name forge reply lines, so
// each becomes "?".
std::string ControlChannelSafe(std::string line);

// One address the server listens on.
struct TIdSocketHandle {
  std::string IP = "0.0.0.0";
  uint16_t Port = 0;
};

enum TIdFTPDirFormat { ftpdfDOS, ftpdfUnix, ftpdfEPLF, ftpdfCustom, ftpdfOSDependent };

// The FTP server engine. Settings and events are set before the server is
// switched on and only read while it runs. Active may be switched from one
// thread (the window's); events run on the connection threads and must guard
// what they share.
class TIdFTPServer {
 public:
  TIdFTPServer();
  ~TIdFTPServer();  // switches the server off
  TIdFTPServer(const TIdFTPServer&) = delete;
  TIdFTPServer& operator=(const TIdFTPServer&) = delete;

  // Switching on binds every binding (throws on failure, leaving the server off);
  // switching off closes every connection and returns once every thread has ended.
  void SetActive(bool active);
  bool Active() const noexcept { return active_; }

  // Settings.
  std::vector<TIdSocketHandle> Bindings;
  uint16_t DefaultPort = 21;
  int ListenQueue = 15;
  size_t MaxConnections = 0;
  TIdReplyRFC Greeting{220, ""};
  TIdReplyFTP MaxConnectionReply{300, "Too many connections. Try again later."};
  TIdReplyFTP ExceptionReply{500, "Unknown Internal Error"};
  TIdReplyFTP ReplyUnknownCommand{500, "Unknown Command"};
  TIdReplyFTP ReplyUnknownSITCommand{500, "Invalid SITE command."};
  std::vector<std::string> AnonymousAccounts{"anonymous", "ftp", "guest"};
  bool AllowAnonymousLogin = false;
  TIdFTPSecurityOptions FTPSecurityOptions;
  TIdMLSDAttrs MLSDFacts = 0;
  TIdFTPDirFormat DirFormat = ftpdfUnix;
  TIdFTPPathProcessing PathProcessing = ftpOSDependent;
  TIdOnCustomPathProcess OnCustomPathProcess;
  net::TIdServerIntercept* Intercept = nullptr;  // not owned

  // Handler tables. The application adds its own entries to CommandHandlers
  // before the first start; the FTP commands are appended behind them then.
  TIdCommandHandlers CommandHandlers{ExceptionReply};
  TIdCommandHandlers DataChannelCommands{ExceptionReply};
  TIdCommandHandlers SITECommands{ExceptionReply};
  TIdCommandHandlers OPTSCommands{ExceptionReply};

  // Events; an empty function is an unassigned event.
  std::function<void(TIdFTPServer&)> OnAfterBind;
  std::function<void(TIdFTPServerContext&)> OnConnect;
  std::function<void(TIdFTPServerContext&, TIdReplyRFC&)> OnGreeting;
  std::function<void(TIdFTPServerContext&)> OnDisconnect;
  std::function<void(TIdFTPServerContext&, const std::string& user_name,
                     const std::string& password, bool& authenticated)>
      OnUserLogin;
  std::function<void(TIdFTPServerContext&)> OnAfterUserLogin;
  std::function<void(TIdFTPServerContext&, const std::string& account, bool& accepted)>
      OnUserAccount;
  std::function<void(TIdFTPServerContext&, const std::string& client_id)> OnClientID;
  std::function<void(TIdFTPServerContext&, const std::string& file_name, int64_t& size)>
      OnGetFileSize;
  std::function<void(TIdFTPServerContext&, std::string& directory)> OnChangeDirectory;
  std::function<void(TIdFTPServerContext&, std::string& directory)> OnMakeDirectory;
  std::function<void(TIdFTPServerContext&, std::string& directory)> OnRemoveDirectory;
  std::function<void(TIdFTPServerContext&, const std::string& path_name)> OnDeleteFile;
  std::function<void(TIdFTPServerContext&, const std::string& old_name,
                     const std::string& new_name)>
      OnRenameFile;
  // A readable stream of the file (positioned anywhere), or none; may throw to refuse.
  std::function<void(TIdFTPServerContext&, const std::string& file_name,
                     std::unique_ptr<TIdStream>& stream)>
      OnRetrieveFile;
  // A writable stream of the file; append for APPE. May throw to refuse.
  std::function<void(TIdFTPServerContext&, const std::string& file_name, bool append,
                     std::unique_ptr<TIdStream>& stream)>
      OnStoreFile;
  // STOU: a stream of a new file of that name; throws EIdFileExists when the
  // name is taken (the engine then tries the next one).
  std::function<void(TIdFTPServerContext&, const std::string& file_name,
                     std::unique_ptr<TIdStream>& stream)>
      OnStoreUniqueFile;
  // Fills the listing with the entries of a directory (path ends in "/"), or
  // with the object itself for MLST.
  std::function<void(TIdFTPServerContext&, const std::string& path, TIdFTPListOutput& listing,
                     const std::string& command, const std::string& switches)>
      OnListDirectory;
  // Raised by RNFR when assigned, with the resolved source; may refuse by throwing.
  std::function<void(TIdFTPServerContext&, const std::string& old_name)> OnRenameFrom;
  // Only whether these are assigned matters to the engine so far.
  std::function<void()> OnGetFileDate, OnSetModifiedTime, OnSetCreationTime, OnCRCFile,
      OnCombineFiles, OnAvailDiskSpace, OnCompleteDirSize, OnRemoveDirectoryAll, OnHostCheck,
      OnStat, OnSetATTRIB, OnSiteUMASK, OnSiteCHMOD, OnSiteCHOWN, OnSiteCHGRP, OnSiteUTIME;
  bool HasCompressor = false;
  // Passive ports; a range is used only when both bounds are non-zero.
  uint16_t PASVBoundPortMin = 0;
  uint16_t PASVBoundPortMax = 0;
  // How long a passive channel waits for its client to connect.
  std::chrono::milliseconds DataConnectionTimeout{60000};

  // Live connections, for tests and the status of a stop.
  size_t ContextCount() const;
  // The port of the first binding's listening socket (useful when it was 0).
  uint16_t BoundPort() const;

  // HELP's column layout of a list of names, as text with CR after each row.
  static std::string HelpText(const std::vector<std::string>& names);

  // Shared by the command handlers.
  void DoReplyUnknownCommand(TIdFTPServerContext& context, const std::string& line);
  void CmdSyntaxError(TIdFTPServerContext& context, const std::string& line);
  void CmdSyntaxError(TIdCommand& command);
  static bool IsAuthenticated(TIdCommand& command);
  static void CmdNotImplemented(TIdCommand& command);
  static void CmdFileActionAborted(TIdCommand& command);
  static void CmdTwineFileActionAborted(TIdCommand& command);
  static void CmdInvalidParamNum(TIdCommand& command);
  static void CmdInvalidParams(TIdCommand& command);
  static void CmdCommandSuccessful(TIdCommand& command, int code);

 private:
  struct ConnectionSlot;

  void StartListening();
  void StopListening();
  void TerminateContexts();
  void ListenerRun(net::TcpListener& listener);
  void ConnectionRun(ConnectionSlot& slot);
  void ContextCreated(TIdFTPServerContext& context);
  void DoConnect(TIdFTPServerContext& context);
  bool DoExecute(TIdFTPServerContext& context);
  void ReapFinished();

  void InitializeCommandHandlers();
  bool IsTLSSupported() const noexcept { return false; }

  // Command handlers (the engine's own method names).
  void CommandUSER(TIdCommand& command);
  void CommandPASS(TIdCommand& command);
  void CommandACCT(TIdCommand& command);
  void CommandREIN(TIdCommand& command);
  void CommandXAUT(TIdCommand& command);
  void AuthenticateUser(TIdCommand& command);
  void DisconUser(TIdCommand& command);
  void CommandHELP(TIdCommand& command);
  void CommandSYST(TIdCommand& command);
  void CommandSTAT(TIdCommand& command);
  void CommandFEAT(TIdCommand& command);
  void CommandOPTS(TIdCommand& command);
  void CommandOptsUTF8(TIdCommand& command);
  void CommandOptsMLST(TIdCommand& command);
  void CommandCLNT(TIdCommand& command);
  void CommandSITE(TIdCommand& command);
  void CommandSiteHELP(TIdCommand& command);
  void CommandSiteZONE(TIdCommand& command);
  void CommandSiteUTIME(TIdCommand& command);
  void CommandWithoutEngine(TIdCommand& command);
  void CommandCWD(TIdCommand& command);
  void CommandCDUP(TIdCommand& command);
  void CommandPWD(TIdCommand& command);
  void CommandMKD(TIdCommand& command);
  void CommandRMD(TIdCommand& command);
  void CommandDELE(TIdCommand& command);
  void CommandRNFR(TIdCommand& command);
  void CommandRNTO(TIdCommand& command);
  void CommandSIZE(TIdCommand& command);
  void CommandPORT(TIdCommand& command);
  void CommandEPRT(TIdCommand& command);
  void CommandPASV(TIdCommand& command);
  void CommandSPSV(TIdCommand& command);
  void CommandEPSV(TIdCommand& command);
  bool InternalPASV(TIdCommand& command, std::string* address, uint16_t* port);
  void CommandRETR(TIdCommand& command);
  void CommandSSAP(TIdCommand& command);
  void CommandREST(TIdCommand& command);
  void CommandALLO(TIdCommand& command);
  void CommandABOR(TIdCommand& command);
  void CommandTYPE(TIdCommand& command);
  void CommandMODE(TIdCommand& command);
  void CommandSTRU(TIdCommand& command);
  void CommandOptsModeZ(TIdCommand& command);
  void CommandLIST(TIdCommand& command);
  void CommandMLSD(TIdCommand& command);
  void CommandMLST(TIdCommand& command);
  // Hands the listing to the data channel, sends the 125 reply and runs the transfer.
  void SendListing(TIdCommand& command, std::vector<std::string> lines, const char* preliminary);
  void ListDirectory(TIdFTPServerContext& context, std::string path,
                     std::vector<std::string>& lines, bool details, const std::string& command,
                     const std::string& switches);
  // Runs the prepared transfer of the command's session: opens the data
  // connection, moves the payload, sends the final reply, runs the lines that
  // arrived meanwhile, and releases the payload and the channel.
  void DoDataChannelOperation(TIdCommand& command);
  void WriteToStream(TIdCommand& command, TIdDataChannel& channel, TIdStream& source,
                     std::vector<std::string>& pending);
  void ReadFromStream(TIdCommand& command, TIdDataChannel& channel, TIdStream& target,
                      std::vector<std::string>& pending);
  void WriteStrings(TIdCommand& command, TIdDataChannel& channel,
                    std::vector<std::string>& pending);
  void CheckControlConnection(TIdCommand& command, std::vector<std::string>& pending);
  // Waits until the data connection is ready for `data_events` (POLLIN or
  // POLLOUT) or a line arrives on the control connection, which is then
  // handled (ABOR and STAT at once, others kept for after the transfer).
  void WaitOnDataOrControl(TIdCommand& command, TIdDataChannel& channel, short data_events,
                           std::vector<std::string>& pending);
  // Sends all bytes (or stops when the channel is stopped), waiting as above.
  void SendWatching(TIdCommand& command, TIdDataChannel& channel, std::string_view bytes,
                    std::vector<std::string>& pending);
  // Resolves a command argument against the session's current directory.
  std::string DoProcessPath(const TIdFTPServerContext& context, std::string_view path) const;

  std::atomic<bool> active_{false};
  bool command_handlers_initialized_ = false;

  std::mutex listeners_lock_;  // guards listeners_
  struct Listener {
    std::unique_ptr<net::TcpListener> socket;
    std::jthread thread;
  };
  std::vector<Listener> listeners_;

  mutable std::mutex contexts_lock_;  // guards slots_ and each slot's context pointer
  std::list<std::unique_ptr<ConnectionSlot>> slots_;
};

}  // namespace quillbox::ftp
