#include "ftp/data/data_transfer.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "base/file_write_error.h"
#include "ftp/control/command.h"
#include "ftp/control/ftp_session.h"
#include "ftp/control/text_util.h"
#include "ftp/data/zlib_stream.h"
#include "net/socket_error.h"

namespace quillbox::ftp {

namespace {

// Files move in blocks of this size; the control connection is looked at between them.
constexpr size_t kBlockSize = 102400;
// Uploads are received in larger pieces: fewer system calls per byte on the
// path that copies twice (socket to buffer, buffer to file).
constexpr size_t kUploadBlockSize = 1024 * 1024;

ZlibSettings SessionZlibSettings(const FtpSession& session) {
  ZlibSettings settings;
  settings.level_ = session.zlib_compression_level_;
  settings.window_bits_ = session.zlib_window_bits_;
  settings.mem_level_ = session.zlib_mem_level_;
  settings.strategy_ = session.zlib_strategy_;
  return settings;
}

}  // namespace

DataTransfer::DataTransfer(Command& command, TransferPayload payload,
                           ImmediateCommand run_immediate)
    : command_(command),
      session_(command.Session()),
      channel_(*ChannelOf(command.Session())),
      run_immediate_(std::move(run_immediate)) {
  channel_.ftp_operation_ = payload.operation;
  channel_.stream_ = std::move(payload.stream);
  channel_.lines_ = std::move(payload.lines);
  // ABOR may turn both into its 426 while the transfer runs.
  channel_.ok_reply_.SetReply(226, "Closing data connection.");
  channel_.error_reply_.SetReply(426, "Data connection closed abnormally.");
}

void DataTransfer::Run(std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds stall_timeout,
                       const std::function<void()>& send_preliminary) {
  channel_.transfer_running_ = true;
  stall_timeout_ = stall_timeout;
  // A passive connection is taken, and its owner judged, before the
  // preliminary reply: until the client reads that reply it holds its
  // connection open, so the process it comes from can be seen. One that
  // wrote and closed before the server looked is anyone's, and is refused.
  const bool passive = channel_.Passive();
  if (passive) {
    channel_.error_reply_.SetReply(425, "Can't open data connection.");
    if (!Open(connect_timeout)) return;
    channel_.error_reply_.SetReply(426, "Data connection closed abnormally.");
  }
  send_preliminary();
  if (!passive && !Open(connect_timeout)) return;

  bool completed = false;
  try {
    // A refused peer (another address) leaves the channel unconnected.
    if (!channel_.Connected()) throw net::ConnectionClosedError();
    Move();
    completed = true;
  } catch (const FileWriteError& error) {
    // Trying again will not help until space is freed: the client must know.
    if (error.DiskFull() && !channel_.stopped_) {
      channel_.error_reply_.SetReply(
          452, "Requested action not taken. Insufficient storage space in system.");
    }
  } catch (const std::exception&) {
    completed = false;
  }
  channel_.stream_.reset();  // closes the file and releases its lock
  channel_.Disconnect();
  if (!session_.Connected()) {
    session_.ReleaseDataChannel();
    throw net::ConnectionClosedError();
  }
  command_.Reply().Assign(completed ? channel_.ok_reply_ : channel_.error_reply_);
  const FtpReply abort_reply = TakeAbortReply();
  // Released before the held lines run, so that one of them may set up a new channel.
  session_.ReleaseDataChannel();
  command_.SendReply();
  SendAbortReply(abort_reply);
}

bool DataTransfer::Open(std::chrono::milliseconds connect_timeout) {
  try {
    channel_.InitOperation(connect_timeout, [this] { CheckControlConnection(); });
    return true;
  } catch (const std::exception&) {
    // The error reply is on the wire, and is the command's; the session goes
    // on without this transfer, unless the control connection ended during the wait.
    command_.perform_reply_ = false;
    const FtpReply abort_reply = TakeAbortReply();
    session_.ReleaseDataChannel();
    if (!session_.Connected()) throw net::ConnectionClosedError();
    SendAbortReply(abort_reply);
    return false;
  }
}

FtpReply DataTransfer::TakeAbortReply() const {
  FtpReply reply;
  reply.Assign(channel_.abort_reply_);
  return reply;
}

void DataTransfer::SendAbortReply(const FtpReply& reply) {
  if (reply.HasCode()) session_.WriteReply(reply);
}

void DataTransfer::Move() {
  if (!channel_.stream_) return WriteStrings();
  if (channel_.ftp_operation_ == FtpOperation::Retrieve) return WriteToStream(*channel_.stream_);
  ReadFromStream(*channel_.stream_);
}

void DataTransfer::CheckControlConnection() {
  std::string line;
  bool too_long = false;
  // Never waits: a line still being typed is kept and finished at a later check.
  switch (session_.ReadCommandLine(&line, &too_long, false)) {
    case FtpSession::ReadResult::Pending:
      return;
    case FtpSession::ReadResult::Closed:
      throw net::ConnectionClosedError();
    case FtpSession::ReadResult::Line:
      break;
  }
  if (too_long) {
    session_.WriteReply(FtpReply(500, "Command line too long."));
    return;
  }
  if (line.empty()) return;
  if (run_immediate_(line) || session_.HoldLine(std::move(line))) return;
  // The client keeps sending while the transfer waits: rather than buffer
  // without bound, the session ends.
  session_.WriteReply(
      FtpReply(421, "Too many commands during a transfer, closing control connection."));
  session_.Disconnect();
  throw net::ConnectionClosedError();
}

void DataTransfer::WaitOnDataOrControl(net::DataDirection direction) {
  const auto now = std::chrono::steady_clock::now();
  if (!waiting_since_) waiting_since_ = now;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*waiting_since_ + stall_timeout_ - now);
  switch (channel_.WaitReady(direction, std::max(left, std::chrono::milliseconds(0)))) {
    case net::DataSocket::Readiness::Data:
      waiting_since_.reset();
      return;
    case net::DataSocket::Readiness::Control:
      CheckControlConnection();
      if (!session_.Connected()) throw net::ConnectionClosedError();
      return;
    case net::DataSocket::Readiness::TimedOut:
      // The peer neither takes nor sends data: the file is let go.
      throw net::SocketError("The data connection stalled.");
  }
}

void DataTransfer::SendWatching(std::string_view bytes) {
  while (!bytes.empty() && channel_.Connected()) {
    const size_t n = channel_.SendNow(bytes);
    if (n == DataChannel::kWouldBlock) {
      // A client that stops reading still gets its ABOR answered.
      WaitOnDataOrControl(net::DataDirection::Send);
      continue;
    }
    bytes.remove_prefix(n);
  }
}

void DataTransfer::WriteToStream(Stream& source) {
  const int64_t size = source.Size();
  if (session_.data_mode_ == TransferMode::Deflate) {
    // Compressed block by block alongside the network: memory stays bounded.
    ZlibDeflater deflater(SessionZlibSettings(session_));
    const auto send = [this](std::string_view chunk) { SendWatching(chunk); };
    std::string block(kBlockSize, '\0');
    for (;;) {
      const size_t n = source.Read(block.data(), block.size());
      if (n == 0) break;
      deflater.Write(std::string_view(block.data(), n), send);
      if (!channel_.Connected()) return;
      CheckControlConnection();
      if (!channel_.Connected()) return;
    }
    deflater.Finish(send);
    return;
  }
  int64_t position = source.Position();
  std::string block;
  while (channel_.Connected()) {
    const int64_t remaining = std::min<int64_t>(size - position, kBlockSize);
    if (remaining <= 0) break;
    if (source.Fd() >= 0) {
      const size_t n = channel_.SendFileNow(source.Fd(), &position, static_cast<size_t>(remaining));
      if (n == DataChannel::kWouldBlock) {
        WaitOnDataOrControl(net::DataDirection::Send);
        continue;
      }
      if (n == 0) break;  // the file shrank under us
    } else {
      block.resize(static_cast<size_t>(remaining));
      source.SetPosition(position);
      const size_t n = source.Read(block.data(), block.size());
      if (n == 0) break;
      SendWatching(std::string_view(block.data(), n));
      position += static_cast<int64_t>(n);
    }
    if (position < size) CheckControlConnection();
  }
  if (!channel_.stopped_ && position < size) {
    throw net::ConnectionClosedError();  // the client went away before the end
  }
}

void DataTransfer::ReadFromStream(Stream& target) {
  std::unique_ptr<ZlibInflater> inflater;
  if (session_.data_mode_ == TransferMode::Deflate) inflater = std::make_unique<ZlibInflater>();
  const auto write = [&target](std::string_view chunk) {
    target.Write(chunk.data(), chunk.size());
  };
  // A plain upload into a file moves from socket to file without a copy here;
  // only the other paths need the buffer.
  const bool to_file = !inflater && target.Fd() >= 0;
  std::string block(to_file ? 0 : kUploadBlockSize, '\0');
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
    while (channel_.Connected()) {
      // Reads as long as bytes are waiting and writes them in large pieces; a
      // poll only when the client is slower than the disk.
      if (to_file) {
        int64_t position = target.Position();
        const size_t n = channel_.ReceiveNowToFile(target.Fd(), &position, kUploadBlockSize);
        target.SetPosition(position);
        if (n == 0) {
          ended = true;
          break;
        }
        if (n != DataChannel::kWouldBlock) {
          if ((received += n) >= kUploadBlockSize) {
            received = 0;
            CheckControlConnection();
          }
          continue;
        }
      } else if (const size_t n = channel_.ReceiveNow(block.data() + filled, block.size() - filled);
                 n != DataChannel::kWouldBlock) {
        if (n == 0) {
          ended = true;
          break;
        }
        filled += n;
        if (filled == block.size()) {
          flush();
          CheckControlConnection();
        }
        continue;
      }
      flush();
      // Waits for data or a command, whichever comes first, so that ABOR and
      // STAT are answered even while the client sends nothing.
      WaitOnDataOrControl(net::DataDirection::Receive);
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

void DataTransfer::WriteStrings() {
  if (!channel_.lines_) return;
  LineSource& lines = *channel_.lines_;
  // Lines go out in blocks of a file's block size, as file bytes do: one send
  // and one look at the control connection per block, not per few lines. Each
  // block is made just before it goes, so a listing is never held whole.
  std::string block;
  block.reserve(kBlockSize + 1024);
  bool more = true;
  const auto fill = [&] {
    block.clear();
    while (block.size() < kBlockSize && (more = lines.AppendNext(block))) block += "\r\n";
  };
  fill();
  if (block.empty()) return;  // no lines, no bytes: not even a compressed stream's end
  if (session_.data_mode_ == TransferMode::Deflate) {
    ZlibDeflater deflater(SessionZlibSettings(session_));
    const auto send = [this](std::string_view chunk) { SendWatching(chunk); };
    for (;;) {
      deflater.Write(block, send);
      if (!channel_.Connected()) return;
      if (!more) break;
      CheckControlConnection();
      if (!channel_.Connected()) return;
      fill();
    }
    deflater.Finish(send);
    return;
  }
  while (channel_.Connected()) {
    SendWatching(block);
    if (!more || !channel_.Connected()) return;
    CheckControlConnection();
    fill();
    if (block.empty()) return;
  }
}

}  // namespace quillbox::ftp
