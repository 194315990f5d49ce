/*
 * Answers the FTP commands that change, make and remove directories and that delete, rename and
 * measure files. A handler that acts on a path builds it first and passes it to events_; the
 * success reply and any change to the session come after that call returns, so an exception from
 * it skips both. State carried from one command to the next lives in the session: current_dir_,
 * and rnfr_, which links RNFR to the RNTO that follows.
 */
#include <string>
#include <string_view>
#include <utility>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/data/data_commands.h"

namespace quillbox::ftp {

namespace {

// A path as a 257 reply quotes it: each quote inside doubled, so that a client
// can find where the name ends.
std::string QuotedPath(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    quoted += c;
    // The name a"b goes out as "a""b": a lone quote ends the name, a pair stands for one quote.
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

}  // namespace

void DataCommands::CommandCWD(Command& command) {
  FtpSession& session = command.Session();
  session.CheckNameEncoding(command.UnparsedParams());
  const std::string dir =
      CWDDirectory(session.current_dir_, command.UnparsedParams(), options_.path_processing_);
  events_.ChangeDirectory(session, dir);
  // Assigned last, so that a ChangeDirectory that throws leaves the session in its old directory.
  session.current_dir_ = dir;
  ReplyCommandSuccessful(command, 250);
}

void DataCommands::CommandCDUP(Command& command) {
  FtpSession& session = command.Session();
  const std::string dir = CDUPDirectory(session.current_dir_, options_.path_processing_);
  events_.ChangeDirectory(session, dir);
  session.current_dir_ = dir;
  command.Reply().SetReply(250, "\"" + dir + "\" is working directory.");
}

void DataCommands::CommandPWD(Command& command) {
  command.Reply().SetReply(257, "\"" + command.Session().current_dir_ + "\" is working directory.");
}

void DataCommands::CommandMKD(Command& command) {
  FtpSession& session = command.Session();
  // Outside Custom processing one trailing separator is dropped first, so "new/" and "new" name
  // the same directory.
  const std::string dir = server_.ResolvePath(
      session, IgnoreLastPathDelim(command.UnparsedParams(), options_.path_processing_));
  events_.MakeDirectory(session, dir);
  command.Reply().SetReply(257, QuotedPath(dir) + " created.");
}

void DataCommands::CommandRMD(Command& command) {
  FtpSession& session = command.Session();
  const std::string dir = server_.ResolvePath(
      session, IgnoreLastPathDelim(command.UnparsedParams(), options_.path_processing_));
  events_.RemoveDirectory(session, dir);
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void DataCommands::CommandDELE(Command& command) {
  FtpSession& session = command.Session();
  // Checked before the path is resolved, so a session that is not logged in gets its 550 without
  // events_ being called.
  if (!session.authenticated_) {
    command.Reply().SetReply(550, "Requested file action not taken.");
    return;
  }
  events_.DeleteFile(session, server_.ResolvePath(session, command.UnparsedParams()));
  command.Reply().SetReply(250, "Requested file action okay, completed.");
}

void DataCommands::CommandRNFR(Command& command) {
  FtpSession& session = command.Session();
  std::string old_name = server_.ResolvePath(session, command.UnparsedParams());
  events_.RenameFrom(session, old_name);
  command.Reply().SetReply(350, "Requested file action pending further information.");
  // The move empties old_name, so it must stay after RenameFrom. If that call throws, rnfr_ keeps
  // its earlier value.
  session.rnfr_ = std::move(old_name);
}

void DataCommands::CommandRNTO(Command& command) {
  FtpSession& session = command.Session();
  // The old name was resolved when RNFR ran and is used as stored; the new one is resolved now.
  events_.RenameFile(session, session.rnfr_,
                     server_.ResolvePath(session, command.UnparsedParams()));
  command.Reply().SetNumericCode(250);
}

void DataCommands::CommandSIZE(Command& command) {
  FtpSession& session = command.Session();
  const int64_t size =
      events_.FileSize(session, server_.ResolvePath(session, command.UnparsedParams()));
  // Zero is a valid size and is answered "213 0"; a negative one means there is no size to give.
  if (size >= 0) {
    command.Reply().SetReply(213, std::to_string(size));
  } else {
    ReplyFileActionAborted(command);
  }
}

}  // namespace quillbox::ftp
