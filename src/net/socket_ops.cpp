/*
 * Wraps the IPv4 socket calls that listeners and connections are built from. Addresses are turned
 * between text with a host-order port and the kernel's network-order form here, so callers handle
 * Endpoint values alone. Failures come back in different ways: exceptions, false, an errno, or a
 * placeholder endpoint.
 */
#include "net/socket_ops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/retry.h"
#include "net/socket_error.h"

namespace quillbox::net {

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

UniqueFd NewTcpSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw SocketError(SocketErrorText("socket", errno));
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

bool BindTo(int fd, const std::string& ip, uint16_t port) {
  // A malformed address throws here; false is left for a bind the system turned down.
  const sockaddr_in address = SockAddr(ip, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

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

int ConnectSocket(int fd, const sockaddr_in& target) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return 0;
  if (errno != EINTR) return errno;
  // The interrupted handshake is still running, and the socket turns writable once it succeeds or
  // fails.
  pollfd entry{fd, POLLOUT, 0};
  if (RetryOnInterrupt([&] { return ::poll(&entry, 1, -1); }) < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  // Writable does not mean connected: SO_ERROR holds the outcome, 0 for success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void SetNonBlocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw SocketError(SocketErrorText("fcntl", errno));
  }
}

}  // namespace quillbox::net
