#pragma once

#include <string>

#include "ftp/control/command.h"

namespace quillbox::ftp {

class FtpSession;

// Replies shared by the command handlers of every set.

// 530 unless the session has logged in; true when it has.
bool IsAuthenticated(Command& command);
// "'<line>': command not understood.", written at once; the command then sends nothing more.
void ReplySyntaxError(FtpSession& session, const std::string& line);
void ReplySyntaxError(Command& command);
void ReplyNotImplemented(Command& command);
void ReplyFileActionAborted(Command& command);
void ReplyWrongArgumentCount(Command& command);
void ReplyCommandSuccessful(Command& command, int code);
// A SITE subcommand this server does not serve.
void ReplyUnknownSiteCommand(Command& command);

}  // namespace quillbox::ftp
