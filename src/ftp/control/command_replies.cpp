#include "ftp/control/command_replies.h"

#include <cstddef>

#include "ftp/control/ftp_session.h"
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

void ReplySyntaxError(FtpSession& session, const std::string& line) {
  // A copy for each use: concurrent connections never write into the shared reply.
  FtpReply reply(500, "");
  // A short prefix only: echoing a whole 64 KiB line would double what a client can
  // make the server send and log.
  const std::string echoed =
      net::IsPasswordLine(line) ? "PASS" : ShortPrefix(UpperFirstWord(line), kEchoedPrefix);
  reply.SetText("'" + echoed + "': command not understood.");
  session.WriteReply(reply);
}

void ReplySyntaxError(Command& command) {
  ReplySyntaxError(command.Session(), command.RawLine());
  command.perform_reply_ = false;
}

bool IsAuthenticated(Command& command) {
  if (command.Session().authenticated_) return true;
  command.Reply().SetReply(530, "Not logged in.");
  return false;
}

void ReplyNotImplemented(Command& command) {
  command.Reply().SetReply(550, "\"" + command.Handler().command_ + "\" Command not implemented.");
}

void ReplyFileActionAborted(Command& command) {
  command.Reply().SetReply(550, "Requested action aborted: local error in processing.");
}

void ReplyWrongArgumentCount(Command& command) {
  command.Reply().SetReply(501, "Invalid number of arguments " + command.Handler().command_);
}

void ReplyCommandSuccessful(Command& command, int code) {
  command.Reply().SetReply(code, command.Handler().command_ + " Command successful.");
}

void ReplyUnknownSiteCommand(Command& command) {
  command.Reply().SetReply(500, "Invalid SITE command.");
}

}  // namespace quillbox::ftp
