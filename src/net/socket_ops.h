#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "base/unique_fd.h"
#include "net/tcp.h"

// Building blocks shared by the sockets of this directory; not for use outside it.
namespace quillbox::net {

inline constexpr char kBindErrorText[] =
    "Could not bind socket. Address and port are already in use.";

Endpoint EndpointOf(const sockaddr_in& address);
sockaddr_in SockAddr(const std::string& ip, uint16_t port);  // throws SocketError

// A blocking IPv4 stream socket, closed on exec, that may bind a port an
// earlier connection still holds while it closes. Throws SocketError.
UniqueFd NewTcpSocket();
// False when the address cannot be had (taken, no privilege for a low port).
bool BindTo(int fd, const std::string& ip, uint16_t port);
Endpoint LocalEndpoint(int fd);
Endpoint PeerEndpoint(int fd);

// connect() that survives a signal: an interrupted attempt goes on in the
// background, so its outcome is waited for rather than asked for again.
// Returns 0 or the errno of the failure.
int ConnectSocket(int fd, const sockaddr_in& target);

void SetNonBlocking(int fd);  // throws SocketError

}  // namespace quillbox::net
