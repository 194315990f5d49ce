#include <stdexcept>

#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

namespace {

// A client that has asked for UTF-8 names and sends bytes that are not UTF-8
// would find the name on disk under something it did not mean.
void CheckNameEncoding(const FtpSession& context, std::string_view path) {
  if (context.Encoding() == TextEncoding::Utf8 && !IsValidUtf8(path)) {
    throw std::runtime_error("Invalid filename: not valid UTF-8.");
  }
}

}  // namespace

std::string FtpServer::DoProcessPath(const FtpSession& context, std::string_view path) const {
  CheckNameEncoding(context, path);
  return ftp::DoProcessPath(context.current_dir_, path, path_processing_, OnCustomPathProcess);
}

namespace {

// A path as a 257 reply quotes it: each quote inside doubled, so that a client
// can find where the name ends.
std::string QuotedPath(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

}  // namespace

void FtpServer::CommandCWD(Command& command) {
  FtpSession& context = command.Context();
  if (!OnChangeDirectory) return CmdNotImplemented(command);
  CheckNameEncoding(context, command.UnparsedParams());
  std::string dir = CWDDirectory(context.current_dir_, command.UnparsedParams(), path_processing_,
                                 OnCustomPathProcess);
  OnChangeDirectory(context, dir);
  context.current_dir_ = dir;
  CmdCommandSuccessful(command, 250);
}

void FtpServer::CommandCDUP(Command& command) {
  FtpSession& context = command.Context();
  std::string dir = CDUPDirectory(context.current_dir_, path_processing_, OnCustomPathProcess);
  if (!OnChangeDirectory) return CmdNotImplemented(command);
  OnChangeDirectory(context, dir);
  context.current_dir_ = dir;
  command.Reply().SetReply(250, "\"" + dir + "\" is working directory.");
}

void FtpServer::CommandPWD(Command& command) {
  command.Reply().SetReply(257, "\"" + command.Context().current_dir_ + "\" is working directory.");
}

void FtpServer::CommandMKD(Command& command) {
  FtpSession& context = command.Context();
  std::string dir =
      DoProcessPath(context, IgnoreLastPathDelim(command.UnparsedParams(), path_processing_));
  if (OnMakeDirectory) OnMakeDirectory(context, dir);
  command.Reply().SetReply(257, QuotedPath(dir) + " created.");
}

void FtpServer::CommandRMD(Command& command) {
  FtpSession& context = command.Context();
  std::string dir =
      DoProcessPath(context, IgnoreLastPathDelim(command.UnparsedParams(), path_processing_));
  if (!OnRemoveDirectory) return CmdNotImplemented(command);
  OnRemoveDirectory(context, dir);
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void FtpServer::CommandDELE(Command& command) {
  FtpSession& context = command.Context();
  if (!context.authenticated_) {
    command.Reply().SetReply(550, "Requested file action not taken.");
    return;
  }
  if (!OnDeleteFile) return CmdNotImplemented(command);
  OnDeleteFile(context, DoProcessPath(context, command.UnparsedParams()));
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void FtpServer::CommandRNFR(Command& command) {
  FtpSession& context = command.Context();
  if (!OnRenameFile) return CmdNotImplemented(command);
  std::string old_name = DoProcessPath(context, command.UnparsedParams());
  if (OnRenameFrom) OnRenameFrom(context, old_name);
  command.Reply().SetReply(350, "Requested file action pending further information.");
  context.rnfr_ = std::move(old_name);
}

void FtpServer::CommandRNTO(Command& command) {
  FtpSession& context = command.Context();
  if (!OnRenameFile) return CmdNotImplemented(command);
  OnRenameFile(context, context.rnfr_, DoProcessPath(context, command.UnparsedParams()));
  command.Reply().SetNumericCode(250);
}

void FtpServer::CommandSIZE(Command& command) {
  FtpSession& context = command.Context();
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
