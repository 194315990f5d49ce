#include "ftp/control/server.h"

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

}  // namespace

bool TIdFTPServer::DoExecute(TIdFTPServerContext& context) {
  if (!context.Connected()) return false;
  std::string line;
  bool too_long = false;
  if (context.ReadCommandLine(&line, &too_long) == TIdFTPServerContext::TReadResult::kClosed) {
    return false;
  }
  if (too_long) {
    context.WriteReply(TIdReplyFTP(500, "Command line too long."));
    return context.Connected();
  }
  if (line.empty()) return context.Connected();
  if (!CommandHandlers.HandleCommand(context, line)) DoReplyUnknownCommand(context, line);
  return context.Connected();
}

void TIdFTPServer::DoReplyUnknownCommand(TIdFTPServerContext& context, const std::string& line) {
  CmdSyntaxError(context, line);
}

void TIdFTPServer::CmdSyntaxError(TIdFTPServerContext& context, const std::string& line) {
  // A copy for each use: concurrent connections never write into the shared reply.
  TIdReplyFTP reply;
  reply.Assign(ReplyUnknownCommand);
  reply.SetText("'" + UpperFirstWord(line) + "': command not understood.");
  context.WriteReply(reply);
}

void TIdFTPServer::CmdSyntaxError(TIdCommand& command) {
  CmdSyntaxError(command.Context(), command.RawLine());
  command.PerformReply = false;
}

bool TIdFTPServer::IsAuthenticated(TIdCommand& command) {
  if (command.Context().FAuthenticated) return true;
  command.Reply().SetReply(530, "Not logged in.");
  return false;
}

void TIdFTPServer::CmdNotImplemented(TIdCommand& command) {
  command.Reply().SetReply(550,
                           "\"" + command.CommandHandler().Command + "\" Command not implemented.");
}

void TIdFTPServer::CmdFileActionAborted(TIdCommand& command) {
  command.Reply().SetReply(550, "Requested action aborted: local error in processing.");
}

void TIdFTPServer::CmdTwineFileActionAborted(TIdCommand& command) {
  command.Reply().SetReply(504, "Requested action aborted: local error in processing.");
}

void TIdFTPServer::CmdInvalidParamNum(TIdCommand& command) {
  command.Reply().SetReply(501, "Invalid number of arguments " + command.CommandHandler().Command);
}

void TIdFTPServer::CmdInvalidParams(TIdCommand& command) {
  command.Reply().SetReply(501, "Error in parameters to " + command.CommandHandler().Command);
}

void TIdFTPServer::CmdCommandSuccessful(TIdCommand& command, int code) {
  command.Reply().SetReply(code, command.CommandHandler().Command + " Command successful.");
}

}  // namespace quillbox::ftp
