#include "net/data_socket.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <utility>

#include "base/file_write_error.h"
#include "base/retry.h"
#include "net/socket_error.h"
#include "net/socket_ops.h"

namespace quillbox::net {

namespace {

[[noreturn]] void ThrowClosed() { throw ConnectionClosedError(); }

// sendfile() and splice() take no MSG_NOSIGNAL: writing to a connection that
// is gone (reset by the peer, shut down by a stop) would raise SIGPIPE, whose
// default action ends the process.
// A handler someone installed is left alone.
void IgnoreBrokenPipeSignal() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

// Room for a burst of strangers: each is taken and closed at once, and the
// client's own connection must still find a place behind them.
constexpr int kListenBacklog = 64;

// A socket listening on ip:port, or an invalid fd when either step fails.
UniqueFd TryListen(const std::string& ip, uint16_t port) {
  UniqueFd fd = NewTcpSocket();
  // With SO_REUSEADDR two sockets may both bind one port; only one of them may
  // then listen on it.
  if (!BindTo(fd.Get(), ip, port) || ::listen(fd.Get(), kListenBacklog) != 0) return UniqueFd();
  return fd;
}

// A port of the system's range for ports it hands out, chosen at random.
uint16_t RandomEphemeralPort() {
  static const std::pair<uint16_t, uint16_t> kRange = [] {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low == 0 || high < low || high > 65535) low = 32768, high = 60999;
    return std::pair<uint16_t, uint16_t>(low, high);
  }();
  thread_local std::minstd_rand generator(std::random_device{}());
  return static_cast<uint16_t>(
      std::uniform_int_distribution<unsigned>(kRange.first, kRange.second)(generator));
}

// Each download leaves its passive port closing down (TIME_WAIT) for a minute,
// and the system does not hand out such a port by itself: after some thousands
// of transfers a minute it has none left. A port named outright may still be
// taken (SO_REUSEADDR), so a few chosen at random are tried then.
constexpr int kRandomPortAttempts = 64;

UniqueFd ListenOnAnyPort(const std::string& ip) {
  UniqueFd fd = TryListen(ip, 0);
  for (int attempt = 0; !fd.Valid() && attempt < kRandomPortAttempts; ++attempt) {
    fd = TryListen(ip, RandomEphemeralPort());
  }
  return fd;
}

// A receiving connection wakes its thread only once this much is waiting (or
// the peer closed): a fast upload then moves in a few large pieces instead of
// one wakeup per segment. Measured on loopback with other jobs taking the
// cores, the server and the client together spent a fifth less CPU per
// gigabyte, and CPU is what bounds an upload then.
constexpr int kReceiveLowWater = 256 * 1024;
// A sender slower than this long per low-water mark gets its bytes taken as
// they come: nothing waits in the socket for the rest of the batch.
constexpr std::chrono::milliseconds kLowWaterPatience{100};
// Socket to file goes through a pipe of this size. A larger pipe (1 MiB) made
// uploads of a gigabyte burn four times the CPU in some runs.
constexpr int kReceivePipeSize = 256 * 1024;

}  // namespace

DataSocket::DataSocket() { IgnoreBrokenPipeSignal(); }

DataSocket::~DataSocket() {
  std::scoped_lock lock(fds_lock_);
  listen_fd_.Reset();
  data_fd_.Reset();
}

void DataSocket::Listen(const std::string& ip, uint16_t port_min, uint16_t port_max,
                        uint16_t preferred_port) {
  UniqueFd fd;
  if (port_min != 0 && port_max != 0) {
    for (uint32_t port = port_min; port <= port_max && !fd.Valid(); ++port) {
      fd = TryListen(ip, static_cast<uint16_t>(port));
    }
    if (!fd.Valid()) {
      throw SocketError("Can not bind in port range (" + std::to_string(port_min) + " - " +
                        std::to_string(port_max) + ")");
    }
  } else {
    if (preferred_port != 0) fd = TryListen(ip, preferred_port);
    if (!fd.Valid()) fd = ListenOnAnyPort(ip);
    if (!fd.Valid()) throw SocketError(kBindErrorText);
  }
  listen_port_ = LocalEndpoint(fd.Get()).port;
  own_port_ = OwnListeningPort(listen_port_);
  std::scoped_lock lock(fds_lock_);
  listen_fd_ = std::move(fd);
}

bool DataSocket::Listening() const noexcept {
  std::scoped_lock lock(fds_lock_);
  return listen_fd_.Valid();
}

std::optional<Endpoint> DataSocket::Accept(std::chrono::steady_clock::time_point deadline,
                                           const TcpConnection& control, const AdmitPeer& admit) {
  // The control connection is watched too: a client that hangs up while we
  // wait for its data connection ends the wait at once, and one that sends a
  // line (ABOR) has it looked at.
  pollfd watched[2] = {{listen_fd_.Get(), POLLIN, 0}, {control.Fd(), POLLIN | POLLRDHUP, 0}};
  for (;;) {
    if (control.Buffered() > 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw SocketError("No data connection was made in time.");
    const int ready =
        RetryOnInterrupt([&] { return ::poll(watched, 2, static_cast<int>(left.count())); });
    if (ready < 0) throw SocketError(SocketErrorText("poll", errno));
    if ((watched[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ThrowClosed();
    if ((watched[1].revents & POLLIN) != 0) return std::nullopt;
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (std::optional<Endpoint> taken = AdmitOne(admit)) return taken;
  }
}

std::optional<Endpoint> DataSocket::AcceptWaiting(const AdmitPeer& admit) {
  for (;;) {
    pollfd listener{listen_fd_.Get(), POLLIN, 0};
    const int ready = RetryOnInterrupt([&] { return ::poll(&listener, 1, 0); });
    if (ready < 0) throw SocketError(SocketErrorText("poll", errno));
    if (ready == 0 || (listener.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
    if (std::optional<Endpoint> taken = AdmitOne(admit)) return taken;
  }
}

std::optional<Endpoint> DataSocket::AdmitOne(const AdmitPeer& admit) {
  // The address accept reports, not getpeername's: a peer that has already
  // reset has no peer name left, yet it is no foreign peer.
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const int fd = RetryOnInterrupt([&] {
    return ::accept4(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  });
  if (fd < 0) {
    const int error = errno;
    {
      std::scoped_lock lock(fds_lock_);
      if (shut_down_) ThrowClosed();
    }
    if (error == ECONNABORTED || error == EAGAIN) return std::nullopt;
    throw SocketError(SocketErrorText("accept", error));
  }
  UniqueFd accepted(fd);
  const Endpoint peer_end = EndpointOf(peer);
  const Admission admission = admit ? admit(LocalEndpoint(fd), peer_end) : Admission::Take;
  if (admission == Admission::Take) return Take(std::move(accepted), peer_end);
  // A refused peer is closed; the one the listener is for may still come.
  return std::nullopt;
}

Endpoint DataSocket::Take(UniqueFd accepted, Endpoint peer) {
  own_port_ = OwnListeningPort();
  std::scoped_lock lock(fds_lock_);
  listen_fd_.Reset();  // a listener takes exactly one connection
  if (shut_down_) ThrowClosed();
  data_fd_ = std::move(accepted);
  connected_ = true;
  return peer;
}

void DataSocket::Connect(const std::string& local_ip, uint16_t preferred_port,
                         const std::string& target_ip, uint16_t target_port) {
  const sockaddr_in target = SockAddr(target_ip, target_port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd = NewTcpSocket();
    if (attempt == 0 && !BindTo(fd.Get(), local_ip, preferred_port)) continue;
    Adopt(std::move(fd));
    const int error = ConnectSocket(data_fd_.Get(), target);
    if (error == 0) {
      SetNonBlocking(data_fd_.Get());
      std::scoped_lock lock(fds_lock_);
      connected_ = true;
      return;
    }
    // Bound, the preferred port may still be taken towards this very target
    // (an earlier data connection waiting out its close).
    if (attempt == 0 && (error == EADDRNOTAVAIL || error == EADDRINUSE)) continue;
    throw SocketError(SocketErrorText("connect", error));
  }
}

void DataSocket::Adopt(UniqueFd fd) {
  std::scoped_lock lock(fds_lock_);
  if (shut_down_) ThrowClosed();
  data_fd_ = std::move(fd);
}

bool DataSocket::Connected() const noexcept {
  std::scoped_lock lock(fds_lock_);
  return connected_ && !shut_down_ && data_fd_.Valid();
}

void DataSocket::SetLowWater(int bytes) noexcept {
  // Only a hint: without it a transfer runs as before.
  ::setsockopt(data_fd_.Get(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  low_water_ = bytes > 1;
}

void DataSocket::StartReceiving() noexcept {
  if (receiving_) return;
  receiving_ = true;
  SetLowWater(kReceiveLowWater);
}

size_t DataSocket::ReceiveNow(char* buffer, size_t count) {
  StartReceiving();
  const ssize_t n =
      RetryOnInterrupt([&] { return ::recv(data_fd_.Get(), buffer, count, MSG_DONTWAIT); });
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN) return kWouldBlock;
  ThrowClosed();
}

size_t DataSocket::SendNow(std::string_view bytes) {
  const ssize_t n = RetryOnInterrupt([&] {
    return ::send(data_fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN) return kWouldBlock;
  ThrowClosed();
}

size_t DataSocket::SendFileNow(int file_fd, int64_t* offset, size_t count) {
  off_t position = *offset;
  const ssize_t n =
      RetryOnInterrupt([&] { return ::sendfile(data_fd_.Get(), file_fd, &position, count); });
  if (n >= 0) {
    *offset = position;
    return static_cast<size_t>(n);
  }
  if (errno == EAGAIN) return kWouldBlock;
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ThrowClosed();
  throw std::runtime_error(std::string("sendfile: ") + std::strerror(errno));
}

size_t DataSocket::ReceiveNowToFile(int file_fd, int64_t* offset, size_t count) {
  StartReceiving();
  if (!pipe_read_.Valid()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pipe_read_.Reset(ends[0]);
    pipe_write_.Reset(ends[1]);
    ::fcntl(ends[1], F_SETPIPE_SZ, kReceivePipeSize);
  }
  const ssize_t n = RetryOnInterrupt([&] {
    return ::splice(data_fd_.Get(), nullptr, pipe_write_.Get(), nullptr, count, SPLICE_F_MOVE);
  });
  if (n < 0) {
    if (errno == EAGAIN) return kWouldBlock;
    ThrowClosed();
  }
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    loff_t position = *offset;
    const ssize_t written = RetryOnInterrupt([&] {
      return ::splice(pipe_read_.Get(), nullptr, file_fd, &position, left, SPLICE_F_MOVE);
    });
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      // What is left in the pipe belongs to no file position any more.
      pipe_read_.Reset();
      pipe_write_.Reset();
      throw FileWriteError("cannot write", error);
    }
    *offset = position;
    left -= static_cast<size_t>(written);
  }
  return static_cast<size_t>(n);
}

DataSocket::Readiness DataSocket::WaitReady(DataDirection direction, const TcpConnection& control,
                                            std::chrono::milliseconds timeout) {
  if (control.Buffered() > 0) return Readiness::Control;
  const bool batching = direction == DataDirection::Receive && low_water_;
  const short data_events = direction == DataDirection::Send ? POLLOUT : POLLIN;
  pollfd watched[2] = {{data_fd_.Get(), data_events, 0}, {control.Fd(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int ready = 0;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int64_t wait_ms = std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max());
    if (batching) wait_ms = std::min<int64_t>(wait_ms, kLowWaterPatience.count());
    ready = ::poll(watched, 2, static_cast<int>(wait_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0 || !batching) break;
    // A slow sender: what it sent so far is taken now, and from here on as it comes.
    int queued = 0;
    if (::ioctl(data_fd_.Get(), FIONREAD, &queued) == 0 && queued > 0) {
      SetLowWater(1);
      return Readiness::Data;
    }
    if (left.count() <= kLowWaterPatience.count()) break;
  }
  if (ready < 0) throw SocketError(SocketErrorText("poll", errno));
  if (ready == 0) return Readiness::TimedOut;
  if ((watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return Readiness::Control;
  return Readiness::Data;
}

void DataSocket::Disconnect() noexcept {
  std::scoped_lock lock(fds_lock_);
  connected_ = false;
  if (listen_fd_.Valid()) ::shutdown(listen_fd_.Get(), SHUT_RDWR);
  if (data_fd_.Valid()) ::shutdown(data_fd_.Get(), SHUT_RDWR);
}

void DataSocket::Shutdown() noexcept {
  std::scoped_lock lock(fds_lock_);
  shut_down_ = true;
  if (listen_fd_.Valid()) ::shutdown(listen_fd_.Get(), SHUT_RDWR);
  if (data_fd_.Valid()) ::shutdown(data_fd_.Get(), SHUT_RDWR);
}

}  // namespace quillbox::net
