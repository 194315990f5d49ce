#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "net/intercept.h"
#include "net/own_ports.h"

namespace quillbox::net {

// An IPv4 address and port, as text and number.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

// Whether this system can make IPv6 sockets at all; asked once, then remembered.
bool SystemSupportsIPv6();

// A listening TCP socket. Accept() blocks; Stop() may be called from any thread
// and wakes a blocked Accept(), which then returns an invalid fd.
class TcpListener {
 public:
  // Binds and listens. A failed bind throws SocketError with the text
  // "Could not bind socket. Address and port are already in use.".
  TcpListener(const std::string& ip, uint16_t port, int backlog);

  // With `out_of_descriptors`, a connection that waits while the process has
  // no descriptor left is taken all the same, on one held in reserve, and
  // handed back with *out_of_descriptors set, for the caller to refuse and
  // close; without it, or while the reserve is out, the wait goes on until a
  // descriptor is free.
  UniqueFd Accept(bool* out_of_descriptors = nullptr);
  void Stop() noexcept;
  uint16_t Port() const noexcept { return port_; }

 private:
  UniqueFd fd_;
  UniqueFd reserve_;
  uint16_t port_ = 0;
  OwnListeningPort own_port_;
  std::atomic<bool> stopped_{false};
};

// One connected TCP socket with a read buffer and an optional intercept.
// Reads, writes and the intercept belong to the connection's own thread;
// Disconnect() may be called from any thread (it is how a stop wakes a blocked read).
class TcpConnection {
 public:
  explicit TcpConnection(UniqueFd fd);
  ~TcpConnection();

  // Blocks until at least one byte is buffered. Returns false when the peer
  // closed the connection (or it was shut down) and nothing is buffered.
  // Other failures throw SocketError.
  bool FillBuffer();
  // Waits at most timeout_ms (-1: no limit) for input. True when a byte is
  // buffered or readable, false on time-out; a closed connection reads as
  // "input" so that the next read finds it closed.
  bool WaitForInput(int timeout_ms);
  // As WaitForInput, and ends the wait too when `other_fd` becomes readable
  // (Other); the connection's input wins when both are.
  enum class Waited { Input, Other, TimedOut };
  Waited WaitForInputOr(int other_fd, int timeout_ms);
  size_t Buffered() const noexcept { return read_end_ - read_pos_; }
  // Takes one buffered byte; Buffered() must be above 0.
  unsigned char TakeByte() noexcept { return static_cast<unsigned char>(buffer_[read_pos_++]); }

  // Writes all bytes in one intercepted block. Throws ConnectionClosedError
  // when the peer has gone, SocketError on other failures.
  void Write(std::string_view bytes);

  // Urgent (out-of-band) bytes arrive in the ordinary stream, in their place.
  void ReceiveUrgentDataInline() noexcept;

  bool Connected() const noexcept { return !closed_.load(); }
  void Disconnect() noexcept;  // any thread
  // Any thread: ends the reading side only, waking a blocked read, which then
  // finds the connection closed; every later read does too. Writes still go
  // out, so the connection's own thread can say goodbye.
  void StopReading() noexcept;
  bool ReadStopped() const noexcept { return read_stopped_.load(); }
  // Throws away input that is already there, unread, without waiting: a socket
  // closed with unread input ends with a reset, which may cost the peer the
  // last reply it was sent.
  void DiscardPendingInput() noexcept;

  const Endpoint& Peer() const noexcept { return peer_; }
  const Endpoint& Local() const noexcept { return local_; }
  int Fd() const noexcept { return fd_.Get(); }

  void SetIntercept(std::unique_ptr<ConnectionIntercept> intercept);
  ConnectionIntercept* Intercept() const noexcept { return intercept_.get(); }
  std::unique_ptr<ConnectionIntercept> DetachIntercept() { return std::move(intercept_); }

 private:
  // Control lines are short, and a long one only takes another read; each
  // byte here is paid ten thousand times over by idle connections.
  static constexpr size_t kBufferSize = 1024;

  UniqueFd fd_;
  Endpoint peer_;
  Endpoint local_;
  std::unique_ptr<ConnectionIntercept> intercept_;
  std::unique_ptr<char[]> buffer_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_stopped_{false};
};

}  // namespace quillbox::net
