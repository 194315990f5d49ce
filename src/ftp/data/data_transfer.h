#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/data/data_channel.h"
#include "ftp/data/line_source.h"
#include "ftp/data/stream.h"

namespace quillbox::ftp {

class Command;
class FtpSession;

// What a transfer moves: a file, downloaded or uploaded through its stream,
// or, without a stream, the lines of a listing, made as they are sent.
struct TransferPayload {
  FtpOperation operation = FtpOperation::Retrieve;
  std::unique_ptr<Stream> stream;
  std::unique_ptr<LineSource> lines;
  std::string name;  // the file or directory, as a view of the connections shows it
};

// One run of the transfer prepared on the session's data channel: opens the
// data connection, moves the payload, then sets and sends the command's final
// reply and releases the channel.
//
// The control connection is looked at between blocks, and whenever the data
// connection makes the transfer wait, so that a client's ABOR or STAT is
// answered at once; any other line is held by the session, which runs it after
// the final reply, in the order it arrived. A client that sends more than the
// session may hold gets 421 and loses its connection.
//
// Used by the session's thread only; `command` and its session must outlive it.
class DataTransfer {
 public:
  // Runs a line that must be answered during the transfer; false when the line
  // is not one of those, so that it waits for the transfer's end.
  using ImmediateCommand = std::function<bool(const std::string& line)>;

  // Hands the payload to the session's data channel, which must be set up.
  DataTransfer(Command& command, TransferPayload payload, ImmediateCommand run_immediate);

  // Calls `send_preliminary` once the transfer can start: passive, after the
  // data connection is taken; active, before it is made. A data connection
  // that cannot be opened ends the transfer with the error reply the channel
  // wrote (passive: 425, without a preliminary reply); the session goes on. A
  // data connection on which nothing moves for `stall_timeout` ends it with
  // 426. Throws net::ConnectionClosedError when the control connection closed
  // meanwhile.
  void Run(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds stall_timeout,
           const std::function<void()>& send_preliminary);

 private:
  // Opens the data connection; false, with the channel released, when it failed.
  bool Open(std::chrono::milliseconds connect_timeout);
  void Move();
  // ABOR's reply, if it stopped this transfer; read before the channel goes.
  FtpReply TakeAbortReply() const;
  void SendAbortReply(const FtpReply& reply);
  void WriteToStream(Stream& source);
  void ReadFromStream(Stream& target);
  void WriteStrings();
  // Takes a line the client sent, if a whole one is there, without waiting.
  void CheckControlConnection();
  // Waits until the data connection is ready for `data_events` (POLLIN or
  // POLLOUT) or a line arrives on the control connection, which is then taken.
  void WaitOnDataOrControl(net::DataDirection direction);
  // Sends all bytes (or stops when the channel is stopped), waiting as above.
  void SendWatching(std::string_view bytes);

  Command& command_;
  FtpSession& session_;
  DataChannel& channel_;
  ImmediateCommand run_immediate_;
  std::chrono::milliseconds stall_timeout_{0};
  // Since when the data connection has been waited for without moving; none
  // after data moved.
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
};

}  // namespace quillbox::ftp
