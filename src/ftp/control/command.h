#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/reply.h"

namespace quillbox::ftp {

class FtpSession;
class CommandHandler;

// One accepted command line; lives for that line only.
class Command {
 public:
  Command(const CommandHandler& handler, FtpSession& session, std::string raw_line,
          std::string unparsed_params);

  const CommandHandler& Handler() const noexcept { return *handler_; }
  FtpSession& Session() const noexcept { return *session_; }
  const std::string& RawLine() const noexcept { return raw_line_; }
  const std::string& UnparsedParams() const noexcept { return unparsed_params_; }
  std::vector<std::string>& Params() noexcept { return params_; }
  FtpReply& Reply() noexcept { return reply_; }

  bool disconnect_ = false;
  bool perform_reply_ = true;

  // Sends the reply now (filling in missing text) and clears PerformReply.
  void SendReply();

 private:
  const CommandHandler* handler_;
  FtpSession* session_;
  std::string raw_line_;
  std::string unparsed_params_;
  std::vector<std::string> params_;
  FtpReply reply_;
};

// One entry of a handler table.
class CommandHandler {
 public:
  CommandHandler();

  char cmd_delimiter_ = ' ';  // '\0': none; any line that begins with Command matches
  std::string command_;
  std::vector<std::string> description_;
  bool disconnect_ = false;
  bool enabled_ = true;
  FtpReply exception_reply_;  // no code: the table's
  std::string help_super_script_;
  bool help_visible_ = true;
  FtpReply normal_reply_;  // code 200, no text
  std::function<void(Command&)> OnCommand;
  char param_delimiter_ = ' ';
  bool parse_params_ = true;
  // REST: the restart marker it sets outlives it, to reach the transfer
  // command that follows. Every other command ends the marker, whatever it is
  // and however it ends, so that no later transfer starts at a stale offset.
  bool keeps_restart_marker_ = false;
  // Whether the entry is offered in the present configuration (HELP reads it);
  // unset means always.
  std::function<bool()> offered_;

  bool IsOffered() const { return !offered_ || offered_(); }
  // True when the line is this command; then *params holds its parameter text.
  bool Accepts(std::string_view line, std::string* params) const;
};

// An ordered table of entries, searched first to last. Filled before the server
// first starts and only read while connections run.
class CommandHandlers {
 public:
  explicit CommandHandlers(const FtpReply& exception_reply) : exception_reply_(&exception_reply) {}

  CommandHandler& Add();
  const std::vector<std::unique_ptr<CommandHandler>>& Items() const noexcept { return items_; }
  const CommandHandler* Find(std::string_view command) const;  // case-insensitive
  CommandHandler* Find(std::string_view command);

  // Runs the first enabled entry that accepts the line; false when none does.
  // Errors of a command that cleared PerformReply pass on to the caller.
  bool HandleCommand(FtpSession& session, const std::string& line) const;

 private:
  void Run(const CommandHandler& handler, Command& command) const;

  std::vector<std::unique_ptr<CommandHandler>> items_;
  const FtpReply* exception_reply_;
};

// Splits a parameter text into parameters, dropping empty pieces; pieces are
// trimmed of blanks unless the delimiter is a blank.
std::vector<std::string> SplitParams(std::string_view text, char delimiter);

}  // namespace quillbox::ftp
