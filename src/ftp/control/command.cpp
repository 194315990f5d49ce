#include "ftp/control/command.h"

#include <exception>
#include <strings.h>
#include <utility>

#include "ftp/control/context.h"
#include "ftp/control/text_util.h"

namespace quillbox::ftp {

namespace {}  // namespace

TIdCommand::TIdCommand(const TIdCommandHandler& handler, TIdFTPServerContext& context,
                       std::string raw_line, std::string unparsed_params)
    : handler_(&handler),
      context_(&context),
      raw_line_(std::move(raw_line)),
      unparsed_params_(std::move(unparsed_params)) {}

void TIdCommand::SendReply() {
  PerformReply = false;
  reply_.UpdateText();
  context_->WriteReply(reply_);
}

TIdCommandHandler::TIdCommandHandler() { NormalReply.SetNumericCode(200); }

bool TIdCommandHandler::Accepts(std::string_view line, std::string* params) const {
  if (EqualsNoCase(line, Command)) {
    params->clear();
    return true;
  }
  if (line.size() < Command.size() || !EqualsNoCase(line.substr(0, Command.size()), Command)) {
    return false;
  }
  if (CmdDelimiter == '\0') {
    *params = std::string(line.substr(Command.size()));
    return true;
  }
  if (line.size() > Command.size() && line[Command.size()] == CmdDelimiter) {
    *params = std::string(line.substr(Command.size() + 1));
    return true;
  }
  return false;
}

std::vector<std::string> SplitParams(std::string_view text, char delimiter) {
  std::vector<std::string> params;
  size_t start = 0;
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

TIdCommandHandler& TIdCommandHandlers::Add() {
  items_.push_back(std::make_unique<TIdCommandHandler>());
  return *items_.back();
}

const TIdCommandHandler* TIdCommandHandlers::Find(std::string_view command) const {
  for (const auto& item : items_) {
    if (EqualsNoCase(item->Command, command)) return item.get();
  }
  return nullptr;
}

TIdCommandHandler* TIdCommandHandlers::Find(std::string_view command) {
  return const_cast<TIdCommandHandler*>(std::as_const(*this).Find(command));
}

bool TIdCommandHandlers::HandleCommand(TIdFTPServerContext& context,
                                       const std::string& line) const {
  std::string params;
  for (const auto& item : items_) {
    if (!item->Enabled || !item->Accepts(line, &params)) continue;
    TIdCommand command(*item, context, line, std::move(params));
    command.Disconnect = item->Disconnect;
    Run(*item, command);
    return true;
  }
  return false;
}

void TIdCommandHandlers::Run(const TIdCommandHandler& handler, TIdCommand& command) const {
  // Closes the connection after the reply, whatever happened, when asked to.
  struct DisconnectGuard {
    TIdCommand& command;
    ~DisconnectGuard() {
      if (command.Disconnect) command.Context().Disconnect();
    }
  } guard{command};

  try {
    if (handler.ParseParams) {
      command.Params() = SplitParams(command.UnparsedParams(), handler.ParamDelimiter);
    }
    if (!command.Reply().HasCode() && handler.NormalReply.HasCode()) {
      command.Reply().Assign(handler.NormalReply);
    }
    if (handler.OnCommand) handler.OnCommand(command);
    if (!command.Reply().HasCode()) command.Reply().Assign(handler.NormalReply);
    command.Reply().UpdateText();
  } catch (const std::exception& error) {
    if (!command.PerformReply || !command.Context().Connected()) throw;
    command.Reply().Clear();
    command.Reply().Assign(handler.ExceptionReply.HasCode() ? handler.ExceptionReply
                                                            : *exception_reply_);
    command.Reply().SetText(error.what());
    command.SendReply();
  }
  if (command.PerformReply) command.SendReply();
}

}  // namespace quillbox::ftp
