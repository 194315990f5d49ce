#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/command_set.h"
#include "ftp/control/ftp_events.h"
#include "ftp/control/ftp_session.h"
#include "ftp/control/reply.h"
#include "ftp/control/session_activity.h"
#include "net/tcp.h"

namespace quillbox::ftp {

// The FTP server engine: its listeners, one thread per connection, and the
// dispatch of each command line to the command set that serves it. It serves
// the login and information commands itself; the program adds the sets of the
// other concerns (see listing/ftp_engine.h) before the first start.
// SetActive may be called from one thread (the window's).
class FtpServer {
 public:
  FtpServer(FtpServerOptions options, FtpEvents& events);
  ~FtpServer();  // switches the server off
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // Before the first start: the set's entries join the tables, behind those
  // added before (a name found twice is served by the first).
  void AddCommandSet(std::unique_ptr<CommandSet> set);

  // Switching on binds every binding (throws on failure, leaving the server off;
  // with no binding it throws kNoBindingText rather than listen on a default);
  // switching off closes every connection and returns once every thread has ended.
  void SetActive(bool active);
  bool Active() const noexcept { return active_; }

  const FtpServerOptions& Options() const noexcept { return options_; }
  FtpEvents& Events() const noexcept { return events_; }

  // Live connections, for tests and the status of a stop.
  size_t SessionCount() const;
  // The port of the first binding's listening socket (useful when it was 0).
  uint16_t BoundPort() const;
  // What each open connection is doing. Any thread; no connection thread
  // ever waits for it.
  std::vector<ConnectionInfo> Connections() const;
  // Ends the connection of that id as a stop would: a transfer ends with 426,
  // then the client hears 421. False when there is no such connection.
  bool Disconnect(uint64_t id);

  // For the command sets.
  const CommandHandlers& MainCommands() const noexcept { return main_commands_; }
  // FEAT's lines for the session, from every set.
  Features CollectFeatures(const FtpSession& session) const;
  // Runs a line that arrived while a transfer runs, when it is one of those
  // answered then; false when it must wait for the transfer's end.
  bool HandleDuringTransfer(FtpSession& session, const std::string& line) const;
  // Resolves a command argument against the session's current directory.
  std::string ResolvePath(const FtpSession& session, std::string_view path) const;

 private:
  struct ConnectionSlot;

  void StartListening();
  void StopListening();
  void TerminateSessions();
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

  const FtpServerOptions options_;
  FtpEvents& events_;

  const FtpReply exception_reply_{500, "Unknown Internal Error"};
  CommandHandlers main_commands_{exception_reply_};
  CommandHandlers during_transfer_commands_{exception_reply_};
  CommandHandlers site_commands_{exception_reply_};
  CommandHandlers opts_commands_{exception_reply_};
  CommandTables tables_{main_commands_, during_transfer_commands_, site_commands_, opts_commands_};
  std::vector<std::unique_ptr<CommandSet>> command_sets_;

  std::atomic<bool> active_{false};

  std::mutex listeners_lock_;  // guards listeners_
  struct Listener {
    std::unique_ptr<net::TcpListener> socket;
    std::jthread thread;
  };
  std::vector<Listener> listeners_;

  mutable std::mutex sessions_lock_;  // guards slots_ and each slot's session pointer
  std::list<std::unique_ptr<ConnectionSlot>> slots_;
  std::condition_variable slot_done_;  // a connection thread has finished; with sessions_lock_

  // The activity of every connection, for Connections(): the listener adds to
  // it, readers drop what has ended; connection threads never take the lock.
  mutable std::mutex activities_lock_;
  mutable std::vector<std::shared_ptr<SessionActivity>> activities_;
  size_t activities_kept_ = 0;  // how many were left after the last pruning
};

}  // namespace quillbox::ftp
