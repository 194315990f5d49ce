#include "ftp/data/data_channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ftp/control/ftp_session.h"
#include "net/socket_error.h"
#include "net/tcp.h"

namespace quillbox::ftp {

namespace {

const char kBindError[] = "Could not bind socket. Address and port are already in use.";

net::UniqueFd NewSocket() {
  net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw net::SocketError(net::SocketErrorText("socket", errno));
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

bool TryBind(int fd, const std::string& ip, uint16_t port) {
  const sockaddr_in address = net::SockAddr(ip, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

[[noreturn]] void ThrowClosed() { throw net::ConnectionClosedError(); }

}  // namespace

DataChannel::DataChannel(bool pasv, FtpSession& context, bool require_pasv_from_same_ip)
    : pasv_(pasv), context_(context), require_pasv_from_same_ip_(require_pasv_from_same_ip) {}

DataChannel::~DataChannel() {
  std::scoped_lock lock(fds_lock_);
  listen_fd_.Reset();
  data_fd_.Reset();
}

void DataChannel::BindPassive(const std::string& ip, uint16_t port_min, uint16_t port_max) {
  net::UniqueFd fd = NewSocket();
  if (port_min != 0 && port_max != 0) {
    bool bound = false;
    for (uint32_t port = port_min; port <= port_max && !bound; ++port) {
      bound = TryBind(fd.Get(), ip, static_cast<uint16_t>(port));
    }
    if (!bound) {
      throw net::SocketError("Can not bind in port range (" + std::to_string(port_min) + " - " +
                             std::to_string(port_max) + ")");
    }
  } else if (!TryBind(fd.Get(), ip, kDefaultDataPort) || ::listen(fd.Get(), 1) != 0) {
    // With SO_REUSEADDR two sessions can both bind the default port; only one
    // of them may then listen on it. The other takes a port the system chooses.
    fd = NewSocket();
    if (!TryBind(fd.Get(), ip, 0)) throw net::SocketError(kBindError);
  }
  if (::listen(fd.Get(), 1) != 0) throw net::SocketError(net::SocketErrorText("listen", errno));
  listen_port_ = LocalPort(fd.Get());
  std::scoped_lock lock(fds_lock_);
  listen_fd_ = std::move(fd);
}

void DataChannel::SetTarget(std::string ip, uint16_t port) {
  target_ip_ = std::move(ip);
  target_port_ = port;
}

void DataChannel::InitOperation(std::chrono::milliseconds accept_timeout) {
  try {
    if (pasv_) {
      Accept(accept_timeout);
    } else {
      Connect();
    }
  } catch (const std::exception&) {
    FtpReply reply;
    reply.Assign(error_reply_);
    reply.UpdateText();
    context_.WriteReply(reply);
    throw;
  }
}

void DataChannel::Accept(std::chrono::milliseconds timeout) {
  if (!listen_fd_.Valid()) {
    // The bind failed when the channel was set up; try once more.
    BindPassive(context_.Connection().Local().ip, 0, 0);
  }
  // The control connection is watched too: a client that hangs up while we
  // wait for its data connection ends the wait at once.
  pollfd watched[2] = {{listen_fd_.Get(), POLLIN, 0}, {context_.Connection().Fd(), POLLRDHUP, 0}};
  sockaddr_in peer{};
  socklen_t peer_length = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw net::SocketError("No data connection was made in time.");
    const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw net::SocketError(net::SocketErrorText("poll", errno));
    if ((watched[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      throw net::ConnectionClosedError();
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // The address accept reports, not getpeername's: a peer that has already
    // reset has no peer name left, yet it is no foreign peer.
    peer_length = sizeof peer;
    const int fd =
        ::accept4(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      throw net::SocketError(net::SocketErrorText("accept", errno));
    }
    net::UniqueFd accepted(fd);
    {
      // A passive channel takes exactly one connection.
      std::scoped_lock lock(fds_lock_);
      listen_fd_.Reset();
      if (shut_down_) ThrowClosed();
      data_fd_ = std::move(accepted);
    }
    break;
  }
  if (require_pasv_from_same_ip_ && net::EndpointOf(peer).ip != context_.Connection().Peer().ip) {
    context_.data_port_denied_ = true;
    context_.WriteReply(FtpReply(
        504, "Data port can only be used by the same IP address used by the control connection."));
    Disconnect();
    return;
  }
  connected_ = true;
}

void DataChannel::Connect() {
  const sockaddr_in target = net::SockAddr(target_ip_, target_port_);
  const std::string local_ip = context_.Connection().Local().ip;
  for (int attempt = 0; attempt < 2; ++attempt) {
    net::UniqueFd fd = NewSocket();
    // First from the default data port; then, if that cannot be had, from any.
    if (attempt == 0 && !TryBind(fd.Get(), local_ip, kDefaultDataPort)) continue;
    {
      std::scoped_lock lock(fds_lock_);
      if (shut_down_) ThrowClosed();
      data_fd_ = std::move(fd);
    }
    int result;
    do {
      result = ::connect(data_fd_.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      connected_ = true;
      return;
    }
    const int error = errno;
    if (attempt == 0 && (error == EADDRNOTAVAIL || error == EADDRINUSE)) continue;
    throw net::SocketError(net::SocketErrorText("connect", error));
  }
}

bool DataChannel::Connected() const noexcept {
  std::scoped_lock lock(fds_lock_);
  return connected_ && !shut_down_ && data_fd_.Valid();
}

size_t DataChannel::ReceiveNow(char* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::recv(data_fd_.Get(), buffer, count, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    ThrowClosed();
  }
}

namespace {

void MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

size_t DataChannel::SendNow(std::string_view bytes) {
  for (;;) {
    const ssize_t n =
        ::send(data_fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return kWouldBlock;
    ThrowClosed();
  }
}

size_t DataChannel::SendFileNow(int file_fd, int64_t* offset, size_t count) {
  // Never blocks on the socket: the caller waits for room and watches the
  // control connection meanwhile.
  MakeNonBlocking(data_fd_.Get());
  off_t position = *offset;
  for (;;) {
    const ssize_t n = ::sendfile(data_fd_.Get(), file_fd, &position, count);
    if (n >= 0) {
      *offset = position;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return kWouldBlock;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ThrowClosed();
    throw std::runtime_error(std::string("sendfile: ") + std::strerror(errno));
  }
}

size_t DataChannel::ReceiveNowToFile(int file_fd, int64_t* offset, size_t count) {
  if (!pipe_read_.Valid()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pipe_read_.Reset(ends[0]);
    pipe_write_.Reset(ends[1]);
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(count));
  }
  // Never blocks on the socket: poll decides when to wait.
  const int flags = ::fcntl(data_fd_.Get(), F_GETFL);
  if ((flags & O_NONBLOCK) == 0) ::fcntl(data_fd_.Get(), F_SETFL, flags | O_NONBLOCK);
  ssize_t n;
  do {
    n = ::splice(data_fd_.Get(), nullptr, pipe_write_.Get(), nullptr, count, SPLICE_F_MOVE);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return kWouldBlock;
    ThrowClosed();
  }
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    loff_t position = *offset;
    const ssize_t written =
        ::splice(pipe_read_.Get(), nullptr, file_fd, &position, left, SPLICE_F_MOVE);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      // What is left in the pipe belongs to no file position any more.
      pipe_read_.Reset();
      pipe_write_.Reset();
      throw std::runtime_error(std::string("cannot write: ") + std::strerror(error));
    }
    *offset = position;
    left -= static_cast<size_t>(written);
  }
  return static_cast<size_t>(n);
}

void DataChannel::Disconnect() noexcept {
  std::scoped_lock lock(fds_lock_);
  connected_ = false;
  if (listen_fd_.Valid()) ::shutdown(listen_fd_.Get(), SHUT_RDWR);
  if (data_fd_.Valid()) ::shutdown(data_fd_.Get(), SHUT_RDWR);
}

void DataChannel::Shutdown() noexcept {
  std::scoped_lock lock(fds_lock_);
  shut_down_ = true;
  if (listen_fd_.Valid()) ::shutdown(listen_fd_.Get(), SHUT_RDWR);
  if (data_fd_.Valid()) ::shutdown(data_fd_.Get(), SHUT_RDWR);
}

}  // namespace quillbox::ftp
