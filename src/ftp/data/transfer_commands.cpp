#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"
#include "ftp/data/data_transfer.h"
#include "ftp/data/stream.h"

namespace quillbox::ftp {

bool FtpServer::RequireDataConnection(Command& command) {
  const FtpSession& context = command.Context();
  if (context.data_channel_ && !context.data_port_denied_) return true;
  command.Reply().SetReply(425, "Can't open data connection.");
  return false;
}

void FtpServer::StartTransfer(Command& command, TransferPayload payload, int preliminary_code,
                              const std::string& preliminary_text) {
  FtpSession& context = command.Context();
  // The listener a PORT named may have changed hands since: connect nowhere then.
  if (!context.data_channel_->TargetAllowed()) {
    context.KillDataChannel();
    command.Reply().SetReply(425, kNotClientsOwnPort);
    return;
  }
  // ABOR and STAT are answered while the transfer runs; every other line is
  // held by the session and run by its loop after the final reply, as if it
  // had arrived then. Never run from here: a held line may start another
  // transfer, and a client must not be able to nest them without end.
  DataTransfer transfer(command, std::move(payload), [this, &context](const std::string& line) {
    return data_channel_commands_.HandleCommand(context, line);
  });
  transfer.Run(data_connection_timeout_, transfer_stall_timeout_, [&] {
    command.Reply().SetReply(preliminary_code, preliminary_text);
    command.SendReply();
  });
}

void FtpServer::CommandABOR(Command& command) {
  FtpSession& context = command.Context();
  DataChannel* channel = context.data_channel_.get();
  if (channel && !channel->stopped_) {
    channel->ok_reply_.SetReply(426, "Data connection closed abnormally.");
    channel->error_reply_.SetReply(426, "Data connection closed abnormally.");
    if (channel->transfer_running_) {
      // The transfer answers first, with its 426, and then sends this one.
      channel->abort_reply_.SetReply(226, "Closing data connection.");
      command.perform_reply_ = false;
      context.KillDataChannel();
      return;
    }
    context.KillDataChannel();
    command.Reply().SetReply(226, "Closing data connection.");
    return;
  }
  CmdCommandSuccessful(command, 226);
}

void FtpServer::CommandRETR(Command& command) {
  FtpSession& context = command.Context();
  if (!RequireDataConnection(command)) return;
  const std::string name = DoProcessPath(context, command.UnparsedParams());
  if (!OnRetrieveFile) {
    context.KillDataChannel();
    return CmdNotImplemented(command);
  }
  std::unique_ptr<Stream> stream;
  try {
    OnRetrieveFile(context, name, stream);
  } catch (const std::exception& error) {
    context.KillDataChannel();
    command.Reply().SetReply(550, error.what());
    return;
  }
  if (!stream) {
    context.KillDataChannel();
    return CmdFileActionAborted(command);
  }
  stream->SetPosition(context.rest_pos_);
  context.rest_pos_ = 0;
  StartTransfer(command, {FtpOperation::Retrieve, std::move(stream), {}}, 150,
                "File status okay; about to open data connection.");
}

void FtpServer::CommandSSAP(Command& command) {
  FtpSession& context = command.Context();
  if (!RequireDataConnection(command)) return;
  const std::string word = Upper(command.Handler().command_);
  const bool unique = word == "STOU";
  const bool append = word == "APPE";
  std::unique_ptr<Stream> stream;
  std::string preliminary = "File status okay; about to open data connection.";
  try {
    if (unique) {
      if (!OnStoreUniqueFile) {
        context.KillDataChannel();
        return CmdNotImplemented(command);
      }
      // A new file in the current directory; an existing one is never replaced.
      for (int counter = 0;; ++counter) {
        char file_name[32];
        std::snprintf(file_name, sizeof file_name, "Nook%05d.tmp", counter);
        try {
          OnStoreUniqueFile(context, DoProcessPath(context, file_name), stream);
        } catch (const FileExistsError&) {
          if (counter >= 99999) throw;
          continue;  // taken: try the next name
        }
        preliminary = std::string("FILE: ") + file_name;
        break;
      }
    } else {
      if (!OnStoreFile) {
        context.KillDataChannel();
        return CmdNotImplemented(command);
      }
      OnStoreFile(context, DoProcessPath(context, command.UnparsedParams()), append, stream);
    }
  } catch (const std::exception& error) {
    command.Reply().SetReply(550, error.what());
    context.KillDataChannel();
    return;
  }
  if (!stream) {
    context.KillDataChannel();
    return CmdFileActionAborted(command);
  }
  // A restart past the end would leave a hole of that size before the new bytes.
  if (!append && context.rest_pos_ > stream->Size()) {
    context.rest_pos_ = 0;
    context.KillDataChannel();
    command.Reply().SetReply(554, "Requested action not taken: invalid REST parameter.");
    return;
  }
  if (context.allo_size_ > 0 && !append) stream->SetSize(context.allo_size_);
  if (append) {
    stream->SetPosition(stream->Size());
  } else {
    stream->SetPosition(context.rest_pos_);
    context.rest_pos_ = 0;
  }
  StartTransfer(command, {FtpOperation::Store, std::move(stream), {}}, 150, preliminary);
}

}  // namespace quillbox::ftp
