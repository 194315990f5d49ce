#include "ftp/control/server.h"

namespace quillbox::ftp {

std::string TIdFTPServer::DoProcessPath(const TIdFTPServerContext& context,
                                        std::string_view path) const {
  return ftp::DoProcessPath(context.FCurrentDir, path, PathProcessing, OnCustomPathProcess);
}

void TIdFTPServer::CommandCWD(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!OnChangeDirectory) return CmdNotImplemented(command);
  std::string dir = CWDDirectory(context.FCurrentDir, command.UnparsedParams(), PathProcessing,
                                 OnCustomPathProcess);
  OnChangeDirectory(context, dir);
  context.FCurrentDir = dir;
  CmdCommandSuccessful(command, 250);
}

void TIdFTPServer::CommandCDUP(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  std::string dir = CDUPDirectory(context.FCurrentDir, PathProcessing, OnCustomPathProcess);
  if (!OnChangeDirectory) return CmdNotImplemented(command);
  OnChangeDirectory(context, dir);
  context.FCurrentDir = dir;
  command.Reply().SetReply(250, "\"" + dir + "\" is working directory.");
}

void TIdFTPServer::CommandPWD(TIdCommand& command) {
  command.Reply().SetReply(257, "\"" + command.Context().FCurrentDir + "\" is working directory.");
}

void TIdFTPServer::CommandMKD(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  std::string dir =
      DoProcessPath(context, IgnoreLastPathDelim(command.UnparsedParams(), PathProcessing));
  if (OnMakeDirectory) OnMakeDirectory(context, dir);
  command.Reply().SetReply(257, "Requested file action okay, completed.");
}

void TIdFTPServer::CommandRMD(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  std::string dir =
      DoProcessPath(context, IgnoreLastPathDelim(command.UnparsedParams(), PathProcessing));
  if (!OnRemoveDirectory) return CmdNotImplemented(command);
  OnRemoveDirectory(context, dir);
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void TIdFTPServer::CommandDELE(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!context.FAuthenticated) {
    command.Reply().SetReply(550, "Requested file action not taken.");
    return;
  }
  if (!OnDeleteFile) return CmdNotImplemented(command);
  OnDeleteFile(context, DoProcessPath(context, command.UnparsedParams()));
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void TIdFTPServer::CommandRNFR(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!OnRenameFile) return CmdNotImplemented(command);
  std::string old_name = DoProcessPath(context, command.UnparsedParams());
  if (OnRenameFrom) OnRenameFrom(context, old_name);
  command.Reply().SetReply(350, "Requested file action pending further information.");
  context.FRNFR = std::move(old_name);
}

void TIdFTPServer::CommandRNTO(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!OnRenameFile) return CmdNotImplemented(command);
  OnRenameFile(context, context.FRNFR, DoProcessPath(context, command.UnparsedParams()));
  command.Reply().SetNumericCode(250);
}

void TIdFTPServer::CommandSIZE(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!OnGetFileSize) return CmdSyntaxError(command);
  int64_t size = -1;
  OnGetFileSize(context, DoProcessPath(context, command.UnparsedParams()), size);
  if (size >= 0) {
    command.Reply().SetReply(213, std::to_string(size));
  } else {
    CmdFileActionAborted(command);
  }
}

}  // namespace quillbox::ftp
