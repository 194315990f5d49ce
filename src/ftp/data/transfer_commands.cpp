#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"
#include "ftp/data/zlib_stream.h"
#include "net/socket_error.h"

namespace quillbox::ftp {

namespace {

// Files move in blocks of this size; the control connection is looked at between them.
constexpr size_t kBlockSize = 102400;
// Uploads are received in larger pieces: fewer system calls per byte on the
// path that copies twice (socket to buffer, buffer to file).
constexpr size_t kUploadBlockSize = 1024 * 1024;
// While sending text lines, the control connection is looked at after every 10th.
constexpr size_t kLinesBetweenChecks = 10;

// Command arguments here may carry tabs around their words too.
std::string TrimWhite(std::string_view text) { return Trim(text, " \t"); }

std::string FirstWord(std::string_view text) {
  const std::string trimmed = TrimWhite(text);
  return trimmed.substr(0, trimmed.find(' '));
}

template <typename T>
bool ParseInteger(std::string_view text, T* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A 32-bit integer field of a command, or the conversion error the client is told.
int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  if (!ParseInteger(std::string_view(TrimWhite(text)), &value)) {
    throw std::runtime_error("'" + TrimWhite(text) + "' is not a valid integer value");
  }
  return value;
}

const char kDataPortDenied[] =
    "Data port can only be used by the same IP address used by the control connection.";
const char kReservedPort[] = "PORT/EPRT Command disabled for reserved port range (1-1024).";

// Refuses a PORT or EPRT: no data port, and transfers answer 425 until a set-up succeeds.
void DenyDataPort(Command& command, int code, const char* text) {
  command.Context().data_port_ = 0;
  command.Context().data_port_denied_ = true;
  command.Reply().SetReply(code, text);
}

// The control connection itself is always IPv4, so a client asking for IPv6 is
// told whether the system could carry it at all.
const char kIPv6NotSupported[] = "Network protocol not supported, use (1)";

ZlibSettings SessionZLibSettings(const FtpSession& context) {
  ZlibSettings settings;
  settings.level_ = context.zlib_compression_level_;
  settings.window_bits_ = context.zlib_window_bits_;
  settings.mem_level_ = context.zlib_mem_level_;
  settings.strategy_ = context.zlib_strategy_;
  return settings;
}

}  // namespace

// --- Data channel set-up --------------------------------------------------

void FtpServer::CommandPORT(Command& command) {
  FtpSession& context = command.Context();
  if (context.epsv_all_) {
    command.Reply().SetReply(501, "PORT not allowed after EPSV ALL");
    return;
  }
  if (context.user_security_.block_all_port_transfers_) {
    return DenyDataPort(command, 502, "PORT/EPRT Command disabled.");
  }
  context.pasv_ = false;
  std::vector<std::string> fields;
  std::string rest = command.UnparsedParams();
  for (int i = 0; i < 5; ++i) {
    const size_t comma = rest.find(',');
    fields.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  const std::string address = fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3];
  const int64_t high = StrToInt(fields[4]);
  const int64_t low = StrToInt(rest);
  const auto port = static_cast<uint16_t>(static_cast<uint64_t>(high * 256 + low) & 0xFFFF);
  if (context.user_security_.no_reserved_range_port_ && port >= 1 && port <= 1024) {
    return DenyDataPort(command, 504, kReservedPort);
  }
  if (context.user_security_.require_port_from_same_ip_ &&
      address != context.Connection().Peer().ip) {
    return DenyDataPort(command, 504, kDataPortDenied);
  }
  context.CreateDataChannel(false);
  context.data_channel_->SetTarget(address, port);
  context.data_port_ = port;
  context.data_port_denied_ = false;
  CmdCommandSuccessful(command, 200);
}

void FtpServer::CommandEPRT(Command& command) {
  FtpSession& context = command.Context();
  if (context.epsv_all_) {
    command.Reply().SetReply(501, "EPRT not allowed after EPSV ALL");
    return;
  }
  context.pasv_ = false;
  const std::string& argument = command.UnparsedParams();
  if (argument.empty()) {
    context.data_port_denied_ = true;
    return CmdInvalidParamNum(command);
  }
  if (context.user_security_.block_all_port_transfers_) {
    context.data_port_denied_ = true;
    command.Reply().SetReply(502, "PORT/EPRT Command disabled.");
    return;
  }
  const char delimiter = argument.front();
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 4) {
    const size_t end = argument.find(delimiter, start);
    fields.push_back(argument.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  fields.resize(4);
  int protocol = -1;
  if (!ParseInteger(std::string_view(TrimWhite(fields[1])), &protocol)) protocol = -1;
  const std::string address = fields[2];
  // A 32-bit number as the port; a negative one names no port at all.
  int32_t port_value = 0;
  if (!ParseInteger(std::string_view(TrimWhite(fields[3])), &port_value) || port_value < 0) {
    port_value = 0;
  }
  context.data_port_ = static_cast<uint16_t>(port_value & 0xFFFF);

  if (protocol == 2 && !net::SystemSupportsIPv6()) {
    return DenyDataPort(command, 522, kIPv6NotSupported);
  }
  // The control connection is IPv4 (the listener binds 127.0.0.1 only).
  if (protocol != 1) {
    return DenyDataPort(command, 522, "Network protocol mismatch, use (1)");
  }
  if (context.data_port_ == 0) {
    context.data_port_denied_ = true;
    command.Reply().SetReply(500, "Invalid port number");
    return;
  }
  if (context.user_security_.no_reserved_range_port_ && context.data_port_ <= 1024) {
    return DenyDataPort(command, 504, kReservedPort);
  }
  if (address.empty()) {
    return DenyDataPort(command, 500, "Invalid IP Address");
  }
  if (context.user_security_.require_port_from_same_ip_ &&
      address != context.Connection().Peer().ip) {
    return DenyDataPort(command, 504, kDataPortDenied);
  }
  context.CreateDataChannel(false);
  context.data_channel_->SetTarget(address, context.data_port_);
  context.data_port_denied_ = false;
  CmdCommandSuccessful(command, 200);
}

bool FtpServer::InternalPASV(Command& command, std::string* address, uint16_t* port) {
  FtpSession& context = command.Context();
  if (context.epsv_all_) {
    command.Reply().SetReply(501, command.Handler().command_ + " not allowed after EPSV ALL");
    return false;
  }
  *address = context.Connection().Local().ip;
  context.CreateDataChannel(true);
  context.data_channel_->BindPassive(*address, pasv_bound_port_min_, pasv_bound_port_max_);
  *port = context.data_channel_->ListenPort();
  context.pasv_ = true;
  context.data_port_denied_ = false;
  return true;
}

void FtpServer::CommandPASV(Command& command) {
  std::string address;
  uint16_t port = 0;
  if (!InternalPASV(command, &address, &port)) return;
  for (char& c : address) {
    if (c == '.') c = ',';
  }
  command.Reply().SetReply(227, "Entering Passive Mode (" + address + "," +
                                    std::to_string(port / 256) + "," + std::to_string(port % 256) +
                                    ").");
}

void FtpServer::CommandSPSV(Command& command) {
  std::string address;
  uint16_t port = 0;
  if (!InternalPASV(command, &address, &port)) return;
  command.Reply().SetReply(227, std::to_string(port));
}

void FtpServer::CommandEPSV(Command& command) {
  FtpSession& context = command.Context();
  const std::string argument = TrimWhite(command.UnparsedParams());
  if (!argument.empty()) {
    int protocol = 0;
    if (ParseInteger(std::string_view(argument), &protocol)) {
      if (protocol == 2) {
        command.Reply().SetReply(522, net::SystemSupportsIPv6()
                                          ? "Network protocol mismatch, use (1)"
                                          : kIPv6NotSupported);
        return;
      }
      if (protocol != 1) {
        command.Reply().SetReply(522, "Protocol not supported, use (1)");
        return;
      }
    } else if (Upper(command.UnparsedParams()) == "ALL") {
      context.epsv_all_ = true;
      command.Reply().SetReply(200, " EPSV ALL sent, now only accepting EPSV connections");
      return;
    } else {
      command.Reply().SetReply(522, std::string("Network protocol not supported, use ") +
                                        (net::SystemSupportsIPv6() ? "(1,2)" : "(1)"));
      return;
    }
  }
  context.CreateDataChannel(true);
  context.data_channel_->BindPassive(context.Connection().Local().ip, pasv_bound_port_min_,
                                     pasv_bound_port_max_);
  command.Reply().SetReply(229, "Entering Extended Passive Mode (|||" +
                                    std::to_string(context.data_channel_->ListenPort()) + "|)");
  context.pasv_ = true;
  context.data_port_denied_ = false;
}

// --- Transfer settings --------------------------------------------------

void FtpServer::CommandREST(Command& command) {
  int64_t position = 0;
  if (!ParseInteger(std::string_view(TrimWhite(command.UnparsedParams())), &position) ||
      position < 0) {
    position = 0;
  }
  command.Context().rest_pos_ = position;
  command.Reply().SetReply(350, "Requested file action pending further information.");
}

void FtpServer::CommandALLO(Command& command) {
  std::string argument = command.UnparsedParams();
  if (argument.size() >= 2 && (argument[0] == 'R' || argument[0] == 'r') && argument[1] == ' ') {
    argument.erase(0, 2);
  }
  argument.erase(0, argument.find_first_not_of(' ') == std::string::npos
                        ? argument.size()
                        : argument.find_first_not_of(' '));
  const std::string word = argument.substr(0, argument.find(' '));
  if (word.empty()) {
    command.Reply().SetReply(504, "Command not implemented for that parameter.");
    return;
  }
  int32_t size = 0;
  if (!ParseInteger(std::string_view(word), &size)) size = 0;
  command.Context().allo_size_ = size;
  CmdCommandSuccessful(command, 200);
}

void FtpServer::CommandTYPE(Command& command) {
  const std::string word = Upper(FirstWord(command.UnparsedParams()));
  if (word == "A" || word == "I") {
    command.Context().data_type_ = word == "A" ? TransferType::Ascii : TransferType::Binary;
    command.Reply().SetReply(200, "Type set to " + word + ".");
  }
}

void FtpServer::CommandMODE(Command& command) {
  const std::string word = Upper(FirstWord(command.UnparsedParams()));
  if (word.size() != 1) return;
  if (word == "S" || (word == "Z" && has_compressor_)) {
    command.Context().data_mode_ = word == "S" ? TransferMode::Stream : TransferMode::Deflate;
    command.Reply().SetReply(200, "Mode set to " + word + ".");
  } else {
    command.Reply().SetReply(504, "Unimplemented mode.");
  }
}

void FtpServer::CommandSTRU(Command& command) {
  const std::string word = Upper(FirstWord(command.UnparsedParams()));
  static const std::pair<const char*, DataStructure> kStructures[] = {
      {"F", DataStructure::File}, {"R", DataStructure::Record}, {"P", DataStructure::Page}};
  for (const auto& [letter, structure] : kStructures) {
    if (word == letter) {
      command.Context().data_struct_ = structure;
      command.Reply().SetReply(200, "Structure set to " + word + ".");
    }
  }
}

void FtpServer::CommandOptsModeZ(Command& command) {
  FtpSession& context = command.Context();
  auto reset = [&context] {
    context.zlib_compression_level_ = 7;
    context.zlib_window_bits_ = 15;
    context.zlib_mem_level_ = 8;
    context.zlib_strategy_ = 0;
  };
  auto report = [&] {
    command.Reply().SetReply(200, "MODE Z ENGINE set to ZLIB.\nMODE Z LEVEL set to " +
                                      std::to_string(context.zlib_compression_level_) +
                                      ".\nMODE Z METHOD set to 8.");
  };
  auto syntax_error = [&] {
    std::string line = command.RawLine();
    const size_t blank = line.find(' ');
    line = blank == std::string::npos ? "" : line.substr(blank + 1);
    line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
    command.Reply().SetReply(501, "Invalid " + line + " options");
  };

  std::string argument = TrimWhite(command.UnparsedParams());
  if (argument.empty()) {
    reset();
    return report();
  }
  bool level_given = false;
  bool valid_option_seen = false;
  bool first = true;
  int level = context.zlib_compression_level_;
  auto next_word = [&argument] {
    argument.erase(0, std::min(argument.find_first_not_of(' '), argument.size()));
    const size_t blank = argument.find(' ');
    std::string word = argument.substr(0, blank);
    argument = blank == std::string::npos ? "" : TrimWhite(argument.substr(blank + 1));
    return word;
  };
  while (!argument.empty()) {
    const std::string name = Upper(next_word());
    if (argument.empty() && first) return syntax_error();
    const std::string value = next_word();
    if (!argument.empty()) first = false;
    const bool known = name == "ENGINE" || name == "LEVEL" || name == "METHOD" ||
                       name == "BLOCKSIZE" || name == "EXTRA";
    if (first && !known) return syntax_error();
    first = false;
    int number = 0;
    const bool numeric = ParseInteger(std::string_view(value), &number);
    if (name == "ENGINE") {
      valid_option_seen = true;
    } else if (name == "LEVEL" && numeric && number >= 0 && number <= 7) {
      level = number;
      level_given = true;
      valid_option_seen = true;
    } else if ((name == "METHOD" || name == "BLOCKSIZE") && numeric && number != -1) {
      valid_option_seen = true;
    } else if (name == "EXTRA" && (Upper(value) == "ON" || Upper(value) == "OFF")) {
      valid_option_seen = true;
    }
  }
  if (!valid_option_seen) return syntax_error();
  if (level_given) {
    context.zlib_compression_level_ = level;
  } else {
    reset();
  }
  report();
}

// --- Transfers -------------------------------------------------------------

void FtpServer::CommandABOR(Command& command) {
  FtpSession& context = command.Context();
  if (context.data_channel_ && !context.data_channel_->stopped_) {
    context.data_channel_->ok_reply_.SetReply(426, "Data connection closed abnormally.");
    context.data_channel_->error_reply_.SetReply(426, "Data connection closed abnormally.");
    context.KillDataChannel();
    command.Reply().SetReply(226, "Closing data connection.");
    return;
  }
  CmdCommandSuccessful(command, 226);
}

void FtpServer::CommandRETR(Command& command) {
  FtpSession& context = command.Context();
  if (!context.data_channel_ || context.data_port_denied_) {
    command.Reply().SetReply(425, "Can't open data connection.");
    return;
  }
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
  DataChannel& channel = *context.data_channel_;
  channel.ftp_operation_ = FtpOperation::Retrieve;
  channel.stream_ = std::move(stream);
  channel.ok_reply_.SetReply(226, "Closing data connection.");
  channel.error_reply_.SetReply(426, "Data connection closed abnormally.");
  command.Reply().SetReply(150, "File status okay; about to open data connection.");
  command.SendReply();
  DoDataChannelOperation(command);
}

void FtpServer::CommandSSAP(Command& command) {
  FtpSession& context = command.Context();
  if (!context.data_channel_ || context.data_port_denied_) {
    command.Reply().SetReply(425, "Can't open data connection.");
    return;
  }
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
  if (context.allo_size_ > 0 && !append) stream->SetSize(context.allo_size_);
  if (append) {
    stream->SetPosition(stream->Size());
  } else {
    stream->SetPosition(context.rest_pos_);
    context.rest_pos_ = 0;
  }
  DataChannel& channel = *context.data_channel_;
  channel.ftp_operation_ = FtpOperation::Store;
  channel.stream_ = std::move(stream);
  channel.ok_reply_.SetReply(226, "Closing data connection.");
  channel.error_reply_.SetReply(426, "Data connection closed abnormally.");
  command.Reply().SetReply(150, preliminary);
  command.SendReply();
  DoDataChannelOperation(command);
}

void FtpServer::DoDataChannelOperation(Command& command) {
  FtpSession& context = command.Context();
  if (!context.data_channel_) return;
  DataChannel& channel = *context.data_channel_;
  channel.transfer_running_ = true;
  std::vector<std::string> pending;
  try {
    channel.InitOperation(data_connection_timeout_);
  } catch (const std::exception&) {
    // The error reply is on the wire; the session goes on without this transfer.
    context.ReleaseDataChannel();
    return;
  }

  bool completed = false;
  try {
    // A refused peer (another address) leaves the channel unconnected.
    if (!channel.Connected()) throw net::ConnectionClosedError();
    if (channel.stream_) {
      if (channel.ftp_operation_ == FtpOperation::Retrieve) {
        WriteToStream(command, channel, *channel.stream_, pending);
      } else {
        ReadFromStream(command, channel, *channel.stream_, pending);
      }
    } else if (channel.has_lines_ && channel.ftp_operation_ == FtpOperation::Retrieve) {
      WriteStrings(command, channel, pending);
    }
    completed = true;
  } catch (const std::exception&) {
    completed = false;
  }
  channel.stream_.reset();  // closes the file and releases its lock
  channel.Disconnect();
  if (!context.Connected()) {
    context.ReleaseDataChannel();
    throw net::ConnectionClosedError();
  }
  command.Reply().Assign(completed ? channel.ok_reply_ : channel.error_reply_);
  // Released before the waiting lines run, so that one of them may set up a new channel.
  context.ReleaseDataChannel();
  command.SendReply();

  for (const std::string& line : pending) {
    if (!context.Connected()) break;
    if (!command_handlers_.HandleCommand(context, line)) DoReplyUnknownCommand(context, line);
  }
}

void FtpServer::CheckControlConnection(Command& command, std::vector<std::string>& pending) {
  FtpSession& context = command.Context();
  std::string line;
  bool too_long = false;
  // Never waits: a line still being typed is kept and finished at a later check.
  switch (context.ReadCommandLine(&line, &too_long, false)) {
    case FtpSession::ReadResult::Pending:
      return;
    case FtpSession::ReadResult::Closed:
      throw net::ConnectionClosedError();
    case FtpSession::ReadResult::Line:
      break;
  }
  if (too_long) {
    context.WriteReply(FtpReply(500, "Command line too long."));
    return;
  }
  if (line.empty()) return;
  if (!data_channel_commands_.HandleCommand(context, line)) pending.push_back(line);
}

void FtpServer::WaitOnDataOrControl(Command& command, DataChannel& channel,
                                    net::DataDirection direction,
                                    std::vector<std::string>& pending) {
  if (channel.WaitReady(direction)) {
    CheckControlConnection(command, pending);
    if (!command.Context().Connected()) throw net::ConnectionClosedError();
  }
}

void FtpServer::SendWatching(Command& command, DataChannel& channel, std::string_view bytes,
                             std::vector<std::string>& pending) {
  while (!bytes.empty() && channel.Connected()) {
    const size_t n = channel.SendNow(bytes);
    if (n == DataChannel::kWouldBlock) {
      // A client that stops reading still gets its ABOR answered.
      WaitOnDataOrControl(command, channel, net::DataDirection::Send, pending);
      continue;
    }
    bytes.remove_prefix(n);
  }
}

void FtpServer::WriteToStream(Command& command, DataChannel& channel, Stream& source,
                              std::vector<std::string>& pending) {
  FtpSession& context = command.Context();
  const int64_t size = source.Size();
  if (context.data_mode_ == TransferMode::Deflate) {
    // Compressed block by block alongside the network: memory stays bounded.
    ZlibDeflater deflater(SessionZLibSettings(context));
    const auto send = [&](std::string_view chunk) {
      SendWatching(command, channel, chunk, pending);
    };
    std::string block(kBlockSize, '\0');
    for (;;) {
      const size_t n = source.Read(block.data(), block.size());
      if (n == 0) break;
      deflater.Write(std::string_view(block.data(), n), send);
      if (!channel.Connected()) return;
      CheckControlConnection(command, pending);
      if (!channel.Connected()) return;
    }
    deflater.Finish(send);
    return;
  }
  int64_t position = source.Position();
  std::string block;
  while (channel.Connected()) {
    const int64_t remaining = std::min<int64_t>(size - position, kBlockSize);
    if (remaining <= 0) break;
    if (source.Fd() >= 0) {
      const size_t n = channel.SendFileNow(source.Fd(), &position, static_cast<size_t>(remaining));
      if (n == DataChannel::kWouldBlock) {
        WaitOnDataOrControl(command, channel, net::DataDirection::Send, pending);
        continue;
      }
      if (n == 0) break;  // the file shrank under us
    } else {
      block.resize(static_cast<size_t>(remaining));
      source.SetPosition(position);
      const size_t n = source.Read(block.data(), block.size());
      if (n == 0) break;
      SendWatching(command, channel, std::string_view(block.data(), n), pending);
      position += static_cast<int64_t>(n);
    }
    if (position < size) CheckControlConnection(command, pending);
  }
  if (!channel.stopped_ && position < size) {
    throw net::ConnectionClosedError();  // the client went away before the end
  }
}

void FtpServer::ReadFromStream(Command& command, DataChannel& channel, Stream& target,
                               std::vector<std::string>& pending) {
  FtpSession& context = command.Context();
  std::unique_ptr<ZlibInflater> inflater;
  if (context.data_mode_ == TransferMode::Deflate) inflater = std::make_unique<ZlibInflater>();
  const auto write = [&target](std::string_view chunk) {
    target.Write(chunk.data(), chunk.size());
  };
  std::string block(kUploadBlockSize, '\0');
  size_t filled = 0;
  size_t received = 0;  // spliced since the control connection was last looked at
  const auto flush = [&] {
    const std::string_view bytes(block.data(), filled);
    filled = 0;
    if (inflater) {
      inflater->Write(bytes, write);
    } else if (!bytes.empty()) {
      write(bytes);
    }
  };
  bool ended = false;
  try {
    while (channel.Connected()) {
      // Reads as long as bytes are waiting and writes them in large pieces; a
      // poll only when the client is slower than the disk.
      if (!inflater && target.Fd() >= 0) {
        // A plain upload into a file moves from socket to file without a copy here.
        int64_t position = target.Position();
        const size_t n = channel.ReceiveNowToFile(target.Fd(), &position, kUploadBlockSize);
        target.SetPosition(position);
        if (n == 0) {
          ended = true;
          break;
        }
        if (n != DataChannel::kWouldBlock) {
          if ((received += n) >= kUploadBlockSize) {
            received = 0;
            CheckControlConnection(command, pending);
          }
          continue;
        }
      } else if (const size_t n = channel.ReceiveNow(block.data() + filled, block.size() - filled);
                 n != DataChannel::kWouldBlock) {
        if (n == 0) {
          ended = true;
          break;
        }
        filled += n;
        if (filled == block.size()) {
          flush();
          CheckControlConnection(command, pending);
        }
        continue;
      }
      flush();
      // Waits for data or a command, whichever comes first, so that ABOR and
      // STAT are answered even while the client sends nothing.
      WaitOnDataOrControl(command, channel, net::DataDirection::Receive, pending);
    }
    flush();
  } catch (const std::exception&) {
    // A failed upload too ends at the last byte written: no old tail is left
    // behind it. The transfer's own error is the one reported.
    try {
      target.SetSize(target.Position());
    } catch (const std::exception&) {
    }
    throw;
  }
  // The file ends at the last byte written.
  target.SetSize(target.Position());
  if (!ended) return;  // stopped by ABOR: the reply says so
  if (inflater) inflater->Finish();
}

void FtpServer::WriteStrings(Command& command, DataChannel& channel,
                             std::vector<std::string>& pending) {
  FtpSession& context = command.Context();
  const std::vector<std::string>& lines = channel.lines_;
  if (lines.empty()) return;
  const std::string word = Upper(command.Handler().command_);
  TextEncoding encoding = TextEncoding::EightBit;
  if (word == "LIST" || word == "NLST" || word == "MLSD") {
    encoding = context.nlst_utf8_ ? TextEncoding::Utf8 : TextEncoding::Ascii;
  }
  if (context.data_mode_ == TransferMode::Deflate) {
    MemoryStream text;
    for (const std::string& line : lines) {
      const std::string bytes = EncodeText(line + "\r\n", encoding);
      text.Write(bytes.data(), bytes.size());
    }
    text.SetPosition(0);
    return WriteToStream(command, channel, text, pending);
  }
  std::string block;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!channel.Connected()) return;
    block += EncodeText(lines[i], encoding);
    block += "\r\n";
    if (i % kLinesBetweenChecks == 0 || i + 1 == lines.size()) {
      SendWatching(command, channel, block, pending);
      block.clear();
      if (i + 1 < lines.size() && channel.Connected()) CheckControlConnection(command, pending);
    }
  }
}

}  // namespace quillbox::ftp
