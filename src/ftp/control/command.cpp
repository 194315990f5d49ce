/*
 * Matches a received line against an ordered table of handlers and runs the first enabled one that
 * accepts it. HandleCommand builds a Command for that single line; Run then splits its parameters,
 * calls the handler and sends the reply unless the handler has already done so. The table is only
 * read while this happens, so whatever changes during a command lives in the Command or its
 * session.
 */
#include "ftp/control/command.h"

#include <exception>
#include <strings.h>
#include <utility>

#include "ftp/control/ftp_session.h"
#include "ftp/control/text_util.h"

namespace quillbox::ftp {

Command::Command(const CommandHandler& handler, FtpSession& session, std::string raw_line,
                 std::string unparsed_params)
    : handler_(&handler),
      session_(&session),
      raw_line_(std::move(raw_line)),
      unparsed_params_(std::move(unparsed_params)) {}

void Command::SendReply() {
  // Cleared before writing: if WriteReply throws, Run finds the flag down and passes the error on
  // instead of sending a second reply.
  perform_reply_ = false;
  reply_.UpdateText();
  session_->WriteReply(reply_);
}

CommandHandler::CommandHandler() { normal_reply_.SetNumericCode(200); }

// For the command CWD with a blank as delimiter, "cwd pub" gives "pub", "CWD" gives "" and "CWDX"
// is refused. Just one delimiter is dropped, so further blanks stay in the parameter text. On
// false, *params is left untouched.
bool CommandHandler::Accepts(std::string_view line, std::string* params) const {
  if (EqualsNoCase(line, command_)) {
    params->clear();
    return true;
  }
  if (line.size() < command_.size() || !EqualsNoCase(line.substr(0, command_.size()), command_)) {
    return false;
  }
  if (cmd_delimiter_ == '\0') {
    *params = std::string(line.substr(command_.size()));
    return true;
  }
  if (line.size() > command_.size() && line[command_.size()] == cmd_delimiter_) {
    *params = std::string(line.substr(command_.size() + 1));
    return true;
  }
  return false;
}

std::vector<std::string> SplitParams(std::string_view text, char delimiter) {
  std::vector<std::string> params;
  size_t start = 0;
  // For "a,b" split at commas, start goes 0, 2, 4 and the loop ends past size 3. Empty text makes
  // one pass and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (delimiter != ' ') piece = TrimView(piece);
    if (!piece.empty()) params.emplace_back(piece);
    start = end + 1;
  }
  return params;
}

CommandHandler& CommandHandlers::Add() {
  items_.push_back(std::make_unique<CommandHandler>());
  return *items_.back();
}

const CommandHandler* CommandHandlers::Find(std::string_view command) const {
  for (const auto& item : items_) {
    if (EqualsNoCase(item->command_, command)) return item.get();
  }
  return nullptr;
}

CommandHandler* CommandHandlers::Find(std::string_view command) {
  return const_cast<CommandHandler*>(std::as_const(*this).Find(command));
}

bool CommandHandlers::HandleCommand(FtpSession& session, const std::string& line) const {
  std::string params;
  for (const auto& item : items_) {
    if (!item->enabled_ || !item->Accepts(line, &params)) continue;
    Command command(*item, session, line, std::move(params));
    command.disconnect_ = item->disconnect_;
    Run(*item, command);
    return true;
  }
  return false;
}

void CommandHandlers::Run(const CommandHandler& handler, Command& command) const {
  // Closes the connection after the reply, whatever happened, when asked to,
  // and ends a restart marker that this command does not carry on.
  struct AfterCommand {
    Command& command;
    // Runs after the last SendReply, and also when an exception leaves Run.
    ~AfterCommand() {
      if (!command.Handler().keeps_restart_marker_) command.Session().rest_pos_ = 0;
      if (command.disconnect_) command.Session().Disconnect();
    }
  } guard{command};

  try {
    if (handler.parse_params_) {
      command.Params() = SplitParams(command.UnparsedParams(), handler.param_delimiter_);
    }
    if (!command.Reply().HasCode() && handler.normal_reply_.HasCode()) {
      command.Reply().Assign(handler.normal_reply_);
    }
    if (handler.OnCommand) handler.OnCommand(command);
    if (!command.Reply().HasCode()) command.Reply().Assign(handler.normal_reply_);
    command.Reply().UpdateText();
  } catch (const std::exception& error) {
    // When the handler has sent its own reply or the client is gone, there is nothing left to
    // answer, so the error goes to HandleCommand's caller.
    if (!command.perform_reply_ || !command.Session().Connected()) throw;
    command.Reply().Clear();
    command.Reply().Assign(handler.exception_reply_.HasCode() ? handler.exception_reply_
                                                              : *exception_reply_);
    command.Reply().SetText(error.what());
    // Also clears perform_reply_, which keeps the final check from sending the reply twice.
    command.SendReply();
  }
  if (command.perform_reply_) command.SendReply();
}

}  // namespace quillbox::ftp
