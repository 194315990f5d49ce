#include <stdexcept>

#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

namespace {

// A client that has asked for UTF-8 names and sends bytes that are not UTF-8
// would find the name on disk under something it did not mean.
void CheckNameEncoding(const FtpSession& session, std::string_view path) {
  if (session.Encoding() == TextEncoding::Utf8 && !IsValidUtf8(path)) {
    throw std::runtime_error("Invalid filename: not valid UTF-8.");
  }
}

}  // namespace

std::string FtpServer::ResolvePath(const FtpSession& session, std::string_view path) const {
  CheckNameEncoding(session, path);
  return ftp::ResolvePath(session.current_dir_, path, path_processing_, OnCustomPathProcess);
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
  FtpSession& session = command.Session();
  if (!OnChangeDirectory) return ReplyNotImplemented(command);
  CheckNameEncoding(session, command.UnparsedParams());
  std::string dir = CWDDirectory(session.current_dir_, command.UnparsedParams(), path_processing_,
                                 OnCustomPathProcess);
  OnChangeDirectory(session, dir);
  session.current_dir_ = dir;
  ReplyCommandSuccessful(command, 250);
}

void FtpServer::CommandCDUP(Command& command) {
  FtpSession& session = command.Session();
  std::string dir = CDUPDirectory(session.current_dir_, path_processing_, OnCustomPathProcess);
  if (!OnChangeDirectory) return ReplyNotImplemented(command);
  OnChangeDirectory(session, dir);
  session.current_dir_ = dir;
  command.Reply().SetReply(250, "\"" + dir + "\" is working directory.");
}

void FtpServer::CommandPWD(Command& command) {
  command.Reply().SetReply(257, "\"" + command.Session().current_dir_ + "\" is working directory.");
}

void FtpServer::CommandMKD(Command& command) {
  FtpSession& session = command.Session();
  std::string dir =
      ResolvePath(session, IgnoreLastPathDelim(command.UnparsedParams(), path_processing_));
  if (OnMakeDirectory) OnMakeDirectory(session, dir);
  command.Reply().SetReply(257, QuotedPath(dir) + " created.");
}

void FtpServer::CommandRMD(Command& command) {
  FtpSession& session = command.Session();
  std::string dir =
      ResolvePath(session, IgnoreLastPathDelim(command.UnparsedParams(), path_processing_));
  if (!OnRemoveDirectory) return ReplyNotImplemented(command);
  OnRemoveDirectory(session, dir);
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void FtpServer::CommandDELE(Command& command) {
  FtpSession& session = command.Session();
  if (!session.authenticated_) {
    command.Reply().SetReply(550, "Requested file action not taken.");
    return;
  }
  if (!OnDeleteFile) return ReplyNotImplemented(command);
  OnDeleteFile(session, ResolvePath(session, command.UnparsedParams()));
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void FtpServer::CommandRNFR(Command& command) {
  FtpSession& session = command.Session();
  if (!OnRenameFile) return ReplyNotImplemented(command);
  std::string old_name = ResolvePath(session, command.UnparsedParams());
  if (OnRenameFrom) OnRenameFrom(session, old_name);
  command.Reply().SetReply(350, "Requested file action pending further information.");
  session.rnfr_ = std::move(old_name);
}

void FtpServer::CommandRNTO(Command& command) {
  FtpSession& session = command.Session();
  if (!OnRenameFile) return ReplyNotImplemented(command);
  OnRenameFile(session, session.rnfr_, ResolvePath(session, command.UnparsedParams()));
  command.Reply().SetNumericCode(250);
}

void FtpServer::CommandSIZE(Command& command) {
  FtpSession& session = command.Session();
  if (!OnGetFileSize) return ReplySyntaxError(command);
  int64_t size = -1;
  OnGetFileSize(session, ResolvePath(session, command.UnparsedParams()), size);
  if (size >= 0) {
    command.Reply().SetReply(213, std::to_string(size));
  } else {
    ReplyFileActionAborted(command);
  }
}

}  // namespace quillbox::ftp
