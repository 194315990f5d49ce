#include "net/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "net/socket_error.h"

namespace quillbox::net {

std::string SocketErrorText(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

Endpoint EndpointOf(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return Endpoint{text, ntohs(address.sin_port)};
}

sockaddr_in SockAddr(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw SocketError("Invalid IPv4 address: " + ip);
  }
  return address;
}

namespace {

Endpoint LocalEndpoint(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return EndpointOf(address);
}

Endpoint PeerEndpoint(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Endpoint{"0.0.0.0", 0};
  }
  return EndpointOf(address);
}

}  // namespace

TcpListener::TcpListener(const std::string& ip, uint16_t port, int backlog, bool reuse_address) {
  const sockaddr_in address = SockAddr(ip, port);
  fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.Valid()) throw SocketError(SocketErrorText("socket", errno));
  if (reuse_address) {
    const int on = 1;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SocketError("Could not bind socket. Address and port are already in use.");
  }
  if (::listen(fd_.Get(), backlog) != 0) throw SocketError(SocketErrorText("listen", errno));
  port_ = LocalEndpoint(fd_.Get()).port;
}

UniqueFd TcpListener::Accept() {
  while (!stopped_.load()) {
    const int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // A failed accept (a reset before it was taken, a short lack of descriptors)
    // costs that one connection only; a stop makes accept fail with EINVAL.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 50);
    }
  }
  return UniqueFd();
}

void TcpListener::Stop() noexcept {
  stopped_.store(true);
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

TcpConnection::TcpConnection(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kBufferSize)) {
  // Each reply is one write; Nagle would hold the second of two quick replies
  // until the client's delayed acknowledgement, some 40 ms later.
  const int on = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer_ = PeerEndpoint(fd_.Get());
  local_ = LocalEndpoint(fd_.Get());
}

TcpConnection::~TcpConnection() = default;

bool TcpConnection::FillBuffer() {
  if (Buffered() > 0) return true;
  read_pos_ = read_end_ = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer_.get(), kBufferSize, 0);
    if (n > 0) {
      read_end_ = static_cast<size_t>(n);
      if (intercept_) intercept_->Receive(std::string_view(buffer_.get(), read_end_));
      return true;
    }
    if (n == 0) {
      closed_.store(true);
      return false;
    }
    if (errno == EINTR) continue;
    closed_.store(true);
    if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) return false;
    throw SocketError(SocketErrorText("recv", errno));
  }
}

bool TcpConnection::WaitForInput(int timeout_ms) {
  if (Buffered() > 0) return true;
  pollfd entry{fd_.Get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, timeout_ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) throw SocketError(SocketErrorText("poll", errno));
  }
}

void TcpConnection::Write(std::string_view bytes) {
  if (closed_.load()) throw ConnectionClosedError();
  if (intercept_) intercept_->Send(bytes);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    closed_.store(true);
    if (errno == EPIPE || errno == ECONNRESET) throw ConnectionClosedError();
    throw SocketError(SocketErrorText("send", errno));
  }
}

void TcpConnection::Shutdown() noexcept {
  closed_.store(true);
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void TcpConnection::Disconnect() noexcept { Shutdown(); }

void TcpConnection::SetIntercept(std::unique_ptr<ConnectionIntercept> intercept) {
  intercept_ = std::move(intercept);
}

}  // namespace quillbox::net
