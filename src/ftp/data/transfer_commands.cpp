#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"
#include "ftp/data/data_commands.h"
#include "ftp/data/data_transfer.h"
#include "ftp/data/stream.h"

namespace quillbox::ftp {

bool DataCommands::RequireDataConnection(Command& command) {
  const FtpSession& session = command.Session();
  if (ChannelOf(session) && !session.data_port_denied_) return true;
  command.Reply().SetReply(425, "Can't open data connection.");
  return false;
}

void DataCommands::StartTransfer(Command& command, TransferPayload payload, int preliminary_code,
                                 const std::string& preliminary_text) {
  FtpSession& session = command.Session();
  // The listener a PORT named may have changed hands since: connect nowhere then.
  if (!ChannelOf(session)->TargetAllowed()) {
    KillDataChannel(session);
    command.Reply().SetReply(425, kNotClientsOwnPort);
    return;
  }
  // ABOR and STAT are answered while the transfer runs; every other line is
  // held by the session and run by its loop after the final reply, as if it
  // had arrived then. Never run from here: a held line may start another
  // transfer, and a client must not be able to nest them without end.
  session.Activity().BeginTransfer(payload.name);
  struct Ended {
    SessionActivity& activity;
    ~Ended() { activity.EndTransfer(); }
  } ended{session.Activity()};
  DataTransfer transfer(command, std::move(payload), [this, &session](const std::string& line) {
    return server_.HandleDuringTransfer(session, line);
  });
  transfer.Run(options_.data_connection_timeout_, options_.transfer_stall_timeout_, [&] {
    command.Reply().SetReply(preliminary_code, preliminary_text);
    command.SendReply();
  });
}

void DataCommands::CommandABOR(Command& command) {
  FtpSession& session = command.Session();
  DataChannel* channel = ChannelOf(session);
  if (channel && !channel->stopped_) {
    channel->ok_reply_.SetReply(426, "Data connection closed abnormally.");
    channel->error_reply_.SetReply(426, "Data connection closed abnormally.");
    if (channel->transfer_running_) {
      // The transfer answers first, with its 426, and then sends this one.
      channel->abort_reply_.SetReply(226, "Closing data connection.");
      command.perform_reply_ = false;
      KillDataChannel(session);
      return;
    }
    KillDataChannel(session);
    command.Reply().SetReply(226, "Closing data connection.");
    return;
  }
  ReplyCommandSuccessful(command, 226);
}

void DataCommands::CommandRETR(Command& command) {
  FtpSession& session = command.Session();
  if (!RequireDataConnection(command)) return;
  const std::string name = server_.ResolvePath(session, command.UnparsedParams());
  std::unique_ptr<Stream> stream;
  try {
    stream = events_.RetrieveFile(session, name);
  } catch (const std::exception& error) {
    KillDataChannel(session);
    command.Reply().SetReply(550, error.what());
    return;
  }
  if (!stream) {
    KillDataChannel(session);
    return ReplyFileActionAborted(command);
  }
  stream->SetPosition(session.rest_pos_);
  session.rest_pos_ = 0;
  StartTransfer(command, {FtpOperation::Retrieve, std::move(stream), {}, name}, 150,
                "File status okay; about to open data connection.");
}

void DataCommands::CommandSSAP(Command& command) {
  FtpSession& session = command.Session();
  if (!RequireDataConnection(command)) return;
  const std::string word = Upper(command.Handler().command_);
  const bool unique = word == "STOU";
  const bool append = word == "APPE";
  std::unique_ptr<Stream> stream;
  std::string preliminary = "File status okay; about to open data connection.";
  std::string name;
  try {
    if (unique) {
      // A new file in the current directory; an existing one is never replaced.
      for (int counter = 0;; ++counter) {
        char file_name[32];
        std::snprintf(file_name, sizeof file_name, "Nook%05d.tmp", counter);
        try {
          name = server_.ResolvePath(session, file_name);
          stream = events_.StoreUniqueFile(session, name);
        } catch (const FileExistsError&) {
          if (counter >= 99999) throw;
          continue;  // taken: try the next name
        }
        preliminary = std::string("FILE: ") + file_name;
        break;
      }
    } else {
      name = server_.ResolvePath(session, command.UnparsedParams());
      stream = events_.StoreFile(session, name, append);
    }
  } catch (const std::exception& error) {
    command.Reply().SetReply(550, error.what());
    KillDataChannel(session);
    return;
  }
  if (!stream) {
    KillDataChannel(session);
    return ReplyFileActionAborted(command);
  }
  // A restart past the end would leave a hole of that size before the new bytes.
  if (!append && session.rest_pos_ > stream->Size()) {
    session.rest_pos_ = 0;
    KillDataChannel(session);
    command.Reply().SetReply(554, "Requested action not taken: invalid REST parameter.");
    return;
  }
  if (session.allo_size_ > 0 && !append) stream->SetSize(session.allo_size_);
  if (append) {
    stream->SetPosition(stream->Size());
  } else {
    stream->SetPosition(session.rest_pos_);
    session.rest_pos_ = 0;
  }
  StartTransfer(command, {FtpOperation::Store, std::move(stream), {}, name}, 150, preliminary);
}

}  // namespace quillbox::ftp
