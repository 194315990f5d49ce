/*
 * Opens, connects, reads and resets loopback TCP sockets for tests. The helpers chain:
 * ListenAnywhere takes a port, PortOf reveals it and ConnectClient dials it. Where a socket is
 * returned, a failed open, bind, connect or listen throws, while ReadAll simply hands back what it
 * got.
 */
#include "net/tests/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quillbox::net::test {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

UniqueFd ConnectClient(uint16_t port, uint16_t local_port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw std::runtime_error("socket");
  timeval limit{kStepTimeout.count(), 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (local_port != 0) {
    // Lets the bind succeed while an earlier connection from the same port is still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = Loopback(local_port);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("bind");
    }
  }
  const sockaddr_in target = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw std::runtime_error("connect");
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string ReadAll(int fd, size_t limit) {
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < limit) {
    // Never asks past the limit: with 70000 and a full first chunk of 65536, the next call asks
    // for at most 4464.
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - bytes.size()), 0);
    // End of stream, time-out and error all stop here, and the bytes already read are kept.
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

void CloseWithReset(UniqueFd& fd) {
  // Linger switched on with zero seconds makes close drop unsent data and send RST, so it must be
  // set before Reset.
  const linger hard{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.Reset();
}

UniqueFd ListenAnywhere() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(0);
  if (!fd.Valid() ||
      ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.Get(), 4) != 0) {
    throw std::runtime_error("listen");
  }
  return fd;
}

bool PortIsFree(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = Loopback(port);
  // The listen matters too: with SO_REUSEADDR, Linux can let two sockets bind one port while
  // neither listens.
  return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd.Get(), 1) == 0;
}

ControlPair MakeControlPair() {
  TcpListener listener("127.0.0.1", 0, 1);
  ControlPair pair;
  // One thread is enough: the kernel completes the handshake from the listen queue, so connect
  // returns before Accept is called.
  pair.client = ConnectClient(listener.Port());
  pair.server = std::make_unique<TcpConnection>(listener.Accept());
  return pair;
}

}  // namespace quillbox::net::test
