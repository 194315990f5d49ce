#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "net/own_ports.h"
#include "net/tcp.h"

namespace quillbox::net {

// The way bytes go on a data connection, for a wait.
enum class DataDirection { Send, Receive };

// The socket of one data connection: a listener that takes exactly one
// connection, or a connection made to the peer. Once connected it never
// blocks: reads and writes take what is there now, and WaitReady waits for
// the connection and a control connection together.
//
// Used by one thread; Shutdown() alone may be called from another (a stop),
// and only wakes what is blocked.
class DataSocket {
 public:
  // What ReceiveNow and the other *Now calls return when nothing can move yet.
  static constexpr size_t kWouldBlock = static_cast<size_t>(-1);

  DataSocket();
  ~DataSocket();
  DataSocket(const DataSocket&) = delete;
  DataSocket& operator=(const DataSocket&) = delete;

  // Listens on `ip`. With a range (both bounds non-zero)
  // on the first of its ports that is free, else on `preferred_port`, or on a
  // port the system chooses when that one cannot be had. Throws SocketError
  // "Can not bind in port range (min - max)" or the bind text of TcpListener.
  void Listen(const std::string& ip, uint16_t port_min, uint16_t port_max, uint16_t preferred_port);
  bool Listening() const noexcept;
  uint16_t ListenPort() const noexcept { return listen_port_; }
  // The listener's descriptor while it listens, for a wait on other input
  // too; -1 otherwise. Only for the thread that takes the connection.
  int ListenerFd() const noexcept { return listen_fd_.Get(); }

  // What to do with an accepted connection before it is taken.
  enum class Admission {
    Take,
    Refuse,  // closed at once; the listener goes on waiting
  };
  // Decides on each accepted connection, given its local end and its peer;
  // an empty one takes the first.
  using AdmitPeer = std::function<Admission(const Endpoint& local, const Endpoint& peer)>;

  // Takes the one connection the listener is for, as `admit` decides, and
  // closes the listener. Gives up with SocketError at `deadline`, and with ConnectionClosedError
  // when `control` hangs up or Shutdown() is called meanwhile. Returns the peer's address as the
  // accept reported it, or nothing when `control` has input to be looked at first (a client's
  // ABOR); then call again.
  std::optional<Endpoint> Accept(std::chrono::steady_clock::time_point deadline,
                                 const TcpConnection& control, const AdmitPeer& admit = {});
  // Without waiting: lets `admit` decide on every connection already waiting
  // at the listener, as Accept does, and gives the peer of the one taken.
  // Nothing when none was taken.
  std::optional<Endpoint> AcceptWaiting(const AdmitPeer& admit);

  // Connects to the target from `preferred_port` of `local_ip`, or from a
  // port the system chooses when that one cannot be bound or used. No time
  // limit of its own; Shutdown() ends it. Throws SocketError.
  void Connect(const std::string& local_ip, uint16_t preferred_port, const std::string& target_ip,
               uint16_t target_port);

  bool Connected() const noexcept;

  // The bytes read, 0 when the peer closed the connection, or kWouldBlock.
  // Throws ConnectionClosedError when the connection broke.
  size_t ReceiveNow(char* buffer, size_t count);
  // The bytes the connection took, or kWouldBlock. Throws ConnectionClosedError
  // when the connection broke.
  size_t SendNow(std::string_view bytes);
  // As SendNow, from `file_fd` at *offset (advanced); 0 at the end of the file.
  // Throws std::runtime_error when the file cannot be read.
  size_t SendFileNow(int file_fd, int64_t* offset, size_t count);
  // As ReceiveNow, but moves up to `count` bytes straight into `file_fd` at
  // *offset (advanced), through a pipe, without a copy in user space. Throws
  // std::runtime_error when the file cannot be written.
  size_t ReceiveNowToFile(int file_fd, int64_t* offset, size_t count);

  // Blocks until the connection is ready for `direction` or `control` has
  // input (or hung up), or `timeout` has passed with neither.
  enum class Readiness { Data, Control, TimedOut };
  Readiness WaitReady(DataDirection direction, const TcpConnection& control,
                      std::chrono::milliseconds timeout);

  // Ends the data connection (and a listener still listening) both ways.
  void Disconnect() noexcept;
  // Any thread: as Disconnect, and a later Accept or Connect gives up.
  void Shutdown() noexcept;

 private:
  void Adopt(UniqueFd fd);
  Endpoint Take(UniqueFd accepted, Endpoint peer);
  // Accepts one connection from the listener and lets `admit` decide on it:
  // the peer when it is taken, nothing when it was refused or when none was
  // waiting after all.
  std::optional<Endpoint> AdmitOne(const AdmitPeer& admit);
  // The first receive makes the connection wake its reader in batches.
  void StartReceiving() noexcept;
  void SetLowWater(int bytes) noexcept;

  mutable std::mutex fds_lock_;  // guards closing listen_fd_ and data_fd_ against Shutdown()
  UniqueFd listen_fd_;
  UniqueFd data_fd_;
  OwnListeningPort own_port_;        // while listen_fd_ listens
  UniqueFd pipe_read_, pipe_write_;  // for ReceiveNowToFile, made on first use
  uint16_t listen_port_ = 0;
  bool shut_down_ = false;  // guarded by fds_lock_
  bool connected_ = false;  // guarded by fds_lock_
  bool receiving_ = false;
  bool low_water_ = false;  // a receive wait lasts until a batch is waiting
};

}  // namespace quillbox::net
