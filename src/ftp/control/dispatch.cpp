#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "ftp/control/ftp_server.h"
#include "net/telnet_line_reader.h"

namespace quillbox::ftp {

namespace {

// Upper-cases the first word (ASCII letters only); the whole line when it has
// no blank or tab, or begins with one.
std::string UpperFirstWord(const std::string& line) {
  std::string out = line;
  size_t end = out.find_first_of(" \t");
  if (end == 0 || end == std::string::npos) end = out.size();
  for (size_t i = 0; i < end; ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

// What a "command not understood" reply repeats of the line, at most.
constexpr size_t kEchoedPrefix = 64;

// At most `limit` bytes of `text`, cut before a character rather than inside one,
// with "..." where it was cut.
std::string ShortPrefix(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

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
  // A command that runs ends the restart marker itself (unless it is REST).
  if (!command_handlers_.HandleCommand(session, line)) {
    session.rest_pos_ = 0;
    ReplyUnknownCommand(session, line);
  }
  return session.Connected();
}

FtpSession::ReadResult FtpServer::ReadWithinTimeLimit(FtpSession& session, std::string* line,
                                                      bool* too_long) {
  using Clock = std::chrono::steady_clock;
  const bool logged_in = session.authenticated_;
  const std::chrono::milliseconds limit = logged_in ? idle_timeout_ : login_timeout_;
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
    if (listener < 0) return session.Connection().WaitForInput(wait_ms);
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

void FtpServer::ReplyUnknownCommand(FtpSession& session, const std::string& line) {
  ReplySyntaxError(session, line);
}

void FtpServer::ReplySyntaxError(FtpSession& session, const std::string& line) {
  // A copy for each use: concurrent connections never write into the shared reply.
  FtpReply reply;
  reply.Assign(reply_unknown_command_);
  // A short prefix only: echoing a whole 64 KiB line would double what a client can
  // make the server send and log.
  const std::string echoed =
      net::IsPasswordLine(line) ? "PASS" : ShortPrefix(UpperFirstWord(line), kEchoedPrefix);
  reply.SetText("'" + echoed + "': command not understood.");
  session.WriteReply(reply);
}

void FtpServer::ReplySyntaxError(Command& command) {
  ReplySyntaxError(command.Session(), command.RawLine());
  command.perform_reply_ = false;
}

bool FtpServer::IsAuthenticated(Command& command) {
  if (command.Session().authenticated_) return true;
  command.Reply().SetReply(530, "Not logged in.");
  return false;
}

void FtpServer::ReplyNotImplemented(Command& command) {
  command.Reply().SetReply(550, "\"" + command.Handler().command_ + "\" Command not implemented.");
}

void FtpServer::ReplyFileActionAborted(Command& command) {
  command.Reply().SetReply(550, "Requested action aborted: local error in processing.");
}

void FtpServer::ReplyWrongArgumentCount(Command& command) {
  command.Reply().SetReply(501, "Invalid number of arguments " + command.Handler().command_);
}

void FtpServer::ReplyCommandSuccessful(Command& command, int code) {
  command.Reply().SetReply(code, command.Handler().command_ + " Command successful.");
}

}  // namespace quillbox::ftp
