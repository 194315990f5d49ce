#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/reply.h"

namespace quillbox::ftp {

class TIdFTPServerContext;
class TIdCommandHandler;

// One accepted command line; lives for that line only.
class TIdCommand {
 public:
  TIdCommand(const TIdCommandHandler& handler, TIdFTPServerContext& context, std::string raw_line,
             std::string unparsed_params);

  const TIdCommandHandler& CommandHandler() const noexcept { return *handler_; }
  TIdFTPServerContext& Context() const noexcept { return *context_; }
  const std::string& RawLine() const noexcept { return raw_line_; }
  const std::string& UnparsedParams() const noexcept { return unparsed_params_; }
  std::vector<std::string>& Params() noexcept { return params_; }
  TIdReplyFTP& Reply() noexcept { return reply_; }

  bool Disconnect = false;
  bool PerformReply = true;

  // Sends the reply now (filling in missing text) and clears PerformReply.
  void SendReply();

 private:
  const TIdCommandHandler* handler_;
  TIdFTPServerContext* context_;
  std::string raw_line_;
  std::string unparsed_params_;
  std::vector<std::string> params_;
  TIdReplyFTP reply_;
};

// One entry of a handler table.
class TIdCommandHandler {
 public:
  TIdCommandHandler();

  char CmdDelimiter = ' ';  // '\0': none; any line that begins with Command matches
  std::string Command;
  std::vector<std::string> Description;
  bool Disconnect = false;
  bool Enabled = true;
  TIdReplyFTP ExceptionReply;  // no code: the table's
  std::string HelpSuperScript;
  bool HelpVisible = true;
  TIdReplyFTP NormalReply;  // code 200, no text
  std::function<void(TIdCommand&)> OnCommand;
  char ParamDelimiter = ' ';
  bool ParseParams = true;
  // Whether the entry is offered in the present configuration (HELP reads it);
  // unset means always.
  std::function<bool()> Offered;

  bool IsOffered() const { return !Offered || Offered(); }
  // True when the line is this command; then *params holds its parameter text.
  bool Accepts(std::string_view line, std::string* params) const;
};

// An ordered table of entries, searched first to last. Filled before the server
// first starts and only read while connections run.
class TIdCommandHandlers {
 public:
  explicit TIdCommandHandlers(const TIdReplyFTP& exception_reply)
      : exception_reply_(&exception_reply) {}

  TIdCommandHandler& Add();
  const std::vector<std::unique_ptr<TIdCommandHandler>>& Items() const noexcept { return items_; }
  const TIdCommandHandler* Find(std::string_view command) const;  // case-insensitive
  TIdCommandHandler* Find(std::string_view command);

  // Runs the first enabled entry that accepts the line; false when none does.
  // Errors of a command that cleared PerformReply pass on to the caller.
  bool HandleCommand(TIdFTPServerContext& context, const std::string& line) const;

 private:
  void Run(const TIdCommandHandler& handler, TIdCommand& command) const;

  std::vector<std::unique_ptr<TIdCommandHandler>> items_;
  const TIdReplyFTP* exception_reply_;
};

// Splits a parameter text into parameters, dropping empty pieces; pieces are
// trimmed of blanks unless the delimiter is a blank.
std::vector<std::string> SplitParams(std::string_view text, char delimiter);

}  // namespace quillbox::ftp
