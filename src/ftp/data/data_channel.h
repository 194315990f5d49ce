#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/ftp_session.h"
#include "ftp/control/reply.h"
#include "ftp/data/line_source.h"
#include "ftp/data/stream.h"
#include "net/data_socket.h"

namespace quillbox::ftp {

enum class FtpOperation { Retrieve, Store };

// Why an active data connection was refused: it would not reach the client.
inline constexpr char kNotClientsOwnPort[] =
    "Data port must be a port the client of this connection listens on.";

// The one data connection of a session: a passive listener or an active
// target, opened by the next transfer and destroyed when it ends.
//
// Owned by the session and used by its thread; Shutdown() alone may be called
// from another thread (a stop), and only wakes what is blocked.
class DataChannel : public SessionDataChannel {
 public:
  // The local port every data connection tries first; a process that may not
  // bind it, or finds it taken, gets a port the system chooses.
  // Active connections leave from this port when the process may bind it.
  static constexpr uint16_t kDefaultDataPort = 20;

  DataChannel(bool pasv, FtpSession& session, bool require_pasv_from_same_ip);
  // Whether an active data connection from this session may go to ip:port:
  // never to a port the server itself listens on, and, while the same address
  // is required, only to a listener held by the client's own process.
  static bool ActiveTargetAllowed(FtpSession& session, const std::string& ip, uint16_t port);
  ~DataChannel() override;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Passive: binds and listens on `ip`. With a range (both bounds non-zero) the
  // first free port of it, else a port the system chooses.
  // Throws with the socket layer's bind texts.
  void BindPassive(const std::string& ip, uint16_t port_min, uint16_t port_max);
  uint16_t ListenPort() const noexcept { return socket_.ListenPort(); }
  // Active: where InitOperation connects to.
  void SetTarget(std::string ip, uint16_t port);

  // Opens the data connection (accept, or connect). A client that does not
  // connect within `accept_timeout` gives up the wait; a line the client sends
  // meanwhile is handed to `look_at_control` (which may stop the channel: an
  // ABOR ends the wait at once). On failure the error reply is written on the
  // control connection and the error thrown. Passive, while the same address
  // is required: a peer on this host that is not the client's own process is
  // closed and the wait goes on; a peer from another address is refused with
  // 504 and leaves the channel unconnected.
  void InitOperation(std::chrono::milliseconds accept_timeout,
                     const std::function<void()>& look_at_control);
  // Passive: takes a connection that is already waiting, without waiting for
  // one, so that it is judged while its owner still holds it. InitOperation
  // then uses it. Errors are left to InitOperation.
  void TakeWaitingConnection() noexcept override;
  // Passive: the listener while no connection is taken yet and taking one
  // has not failed, else -1.
  int IdleListenerFd() const noexcept override;
  // Active: whether the target is still a listener of the client's own.
  bool TargetAllowed();

  bool Passive() const noexcept { return pasv_; }
  bool Connected() const noexcept { return socket_.Connected(); }
  // Reads and writes that never wait; see net::DataSocket.
  static constexpr size_t kWouldBlock = net::DataSocket::kWouldBlock;
  // Each counts what it moved for the session's activity.
  size_t ReceiveNow(char* buffer, size_t count) {
    return Counted(socket_.ReceiveNow(buffer, count));
  }
  size_t SendNow(std::string_view bytes) { return Counted(socket_.SendNow(bytes)); }
  size_t SendFileNow(int file_fd, int64_t* offset, size_t count) {
    return Counted(socket_.SendFileNow(file_fd, offset, count));
  }
  size_t ReceiveNowToFile(int file_fd, int64_t* offset, size_t count) {
    return Counted(socket_.ReceiveNowToFile(file_fd, offset, count));
  }
  // Blocks until the data connection is ready for `direction` or the control
  // connection has input. True when the control connection needs a look.
  net::DataSocket::Readiness WaitReady(net::DataDirection direction,
                                       std::chrono::milliseconds timeout);

  // Closes the data connection (and a listener still listening).
  void Disconnect() noexcept { socket_.Disconnect(); }
  // Any thread: wakes an accept, send or receive blocked on this channel.
  void Shutdown() noexcept override { socket_.Shutdown(); }

  FtpReply error_reply_;
  FtpReply ok_reply_;
  // ABOR's own reply when it stopped a running transfer: owed after the
  // transfer's final reply, as RFC 959 orders them. No code: none owed.
  FtpReply abort_reply_;
  FtpOperation ftp_operation_ = FtpOperation::Retrieve;
  bool stopped_ = false;
  bool transfer_running_ = false;
  // The payload: a stream (files) or text lines (listings).
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<LineSource> lines_;

 private:
  size_t Counted(size_t moved) noexcept {
    if (moved != kWouldBlock) session_.Activity().AddBytes(static_cast<int64_t>(moved));
    return moved;
  }
  void Accept(std::chrono::milliseconds timeout, const std::function<void()>& look_at_control);
  void Connect();
  // Whether a connection to the passive port may carry the transfer.
  net::DataSocket::Admission Admit(const net::Endpoint& local, const net::Endpoint& peer);

  const bool pasv_;
  FtpSession& session_;
  const bool require_pasv_from_same_ip_;
  std::string target_ip_;
  uint16_t target_port_ = 0;
  net::DataSocket socket_;
  // The peer of a connection TakeWaitingConnection took.
  std::optional<net::Endpoint> taken_peer_;
  bool take_failed_ = false;  // TakeWaitingConnection met an error: leave it to Accept
};

// The session's data channel, or null.
DataChannel* ChannelOf(const FtpSession& session) noexcept;
// Replaces the session's data channel (stopping the old one) by a new one.
DataChannel& CreateDataChannel(FtpSession& session, bool pasv);
// Stops the session's channel (closing its connection) and destroys it unless
// a transfer is running on it; that transfer then releases it.
void KillDataChannel(FtpSession& session);

}  // namespace quillbox::ftp
