#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "ftp/control/command_replies.h"
#include "ftp/control/connection_thread.h"
#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

namespace {

// How long a connection is quiet before its thread gives back the stack its
// last commands touched. Thousands of idle connections would otherwise each
// keep the deepest stack they ever reached (a listing, a transfer), while a
// client in the middle of its work never waits this long between commands.
constexpr std::chrono::milliseconds kQuietBeforeRelease(1000);

}  // namespace

bool FtpServer::ExecuteNextCommand(FtpSession& session) {
  if (!session.Connected() || session.Connection().ReadStopped()) return false;
  std::string line;
  bool too_long = false;
  // Lines held back by a transfer come first: they arrived before anything still unread.
  if (!session.TakeHeldLine(&line) &&
      ReadWithinTimeLimit(session, &line, &too_long) == FtpSession::ReadResult::Closed) {
    return false;
  }
  // A line already read when the server began to stop is not run.
  if (session.Connection().ReadStopped()) return false;
  if (too_long) {
    // Whatever the line was, it came between REST and the transfer.
    session.rest_pos_ = 0;
    session.WriteReply(FtpReply(500, "Command line too long."));
    return session.Connected();
  }
  // A session that logs out (REIN, USER) gets the whole login time again.
  if (session.authenticated_) session.MarkLoggedIn();
  if (line.empty()) return session.Connected();
  // Shown as the command in progress until it has been answered.
  session.Activity().SetCommand(line);
  struct Answered {
    SessionActivity& activity;
    ~Answered() { activity.ClearCommand(); }
  } answered{session.Activity()};
  // A command that runs ends the restart marker itself (unless it is REST).
  if (!main_commands_.HandleCommand(session, line)) {
    session.rest_pos_ = 0;
    ReplySyntaxError(session, line);
  }
  return session.Connected();
}

FtpSession::ReadResult FtpServer::ReadWithinTimeLimit(FtpSession& session, std::string* line,
                                                      bool* too_long) {
  using Clock = std::chrono::steady_clock;
  const bool logged_in = session.authenticated_;
  const std::chrono::milliseconds limit =
      logged_in ? options_.idle_timeout_ : options_.login_timeout_;
  const bool timed = limit.count() > 0;
  const Clock::time_point deadline = (logged_in ? Clock::now() : session.LoggedOutSince()) + limit;
  for (;;) {
    // Takes what has arrived without waiting; a line still being typed is kept.
    const FtpSession::ReadResult result = session.ReadCommandLine(line, too_long, false);
    if (result != FtpSession::ReadResult::Pending) return result;
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms =
          static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
    }
    if (wait_ms != 0 && WaitForCommandInput(session, wait_ms)) continue;
    const std::string seconds = std::to_string(limit.count() / 1000);
    session.WriteReply(FtpReply(421, (logged_in ? "Idle timeout (" : "Login timeout (") + seconds +
                                         " seconds): closing control connection."));
    session.Disconnect();
    return FtpSession::ReadResult::Closed;
  }
}

bool FtpServer::WaitForCommandInput(FtpSession& session, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // A passive port waiting for its connection is watched too: the client's
    // own is taken as soon as it comes, and a stranger's closed, so that
    // strangers can neither fill the port's queue nor be there first.
    const int listener = session.IdleDataListener();
    if (listener < 0) {
      if (wait_ms >= 0 && wait_ms <= kQuietBeforeRelease.count()) {
        return session.Connection().WaitForInput(wait_ms);
      }
      if (session.Connection().WaitForInput(static_cast<int>(kQuietBeforeRelease.count()))) {
        return true;
      }
      ReleaseUnusedStack();
      if (wait_ms < 0) return session.Connection().WaitForInput(-1);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      return left.count() > 0 && session.Connection().WaitForInput(static_cast<int>(left.count()));
    }
    switch (session.Connection().WaitForInputOr(listener, wait_ms)) {
      case net::TcpConnection::Waited::Input:
        return true;
      case net::TcpConnection::Waited::TimedOut:
        return false;
      case net::TcpConnection::Waited::Other:
        session.TakeWaitingDataConnection();
        break;
    }
    if (wait_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
  }
}

}  // namespace quillbox::ftp
