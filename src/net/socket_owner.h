#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "net/tcp.h"

namespace quillbox::net {

// True for a loopback address and for an address of one of this host's
// interfaces: whatever connects from there is a process on this machine.
bool IsHostAddress(const std::string& ip);

// The uid of the process that owns the IPv4 TCP socket bound to `local` and
// connected to `remote`, as the kernel's socket diagnostics report it.
// Nothing when the kernel cannot be asked, knows no such socket, or the socket
// belongs to no process any more (closed, or waiting out its close): the
// kernel then reports root, which would be a lie. Never throws.
std::optional<uid_t> SocketOwner(const Endpoint& local, const Endpoint& remote);

// What to do with a connection that arrives at a passive data port.
enum class DataPeerVerdict {
  Admit,         // it belongs to the user of the control connection
  Refuse,        // it belongs to another local user
  OwnerGone,     // a local socket its process has closed already: anyone's
  CheckAddress,  // owners cannot be compared: only the peer address can decide
};

// Decides from the owners looked up. `control_owner` is the uid behind the
// control connection's client (nothing when it is not on this host or the
// kernel could not tell), `data_owner` the one behind the data connection.
DataPeerVerdict JudgeDataPeer(std::optional<uid_t> control_owner, bool data_peer_on_host,
                              std::optional<uid_t> data_owner);

// The owner check of one passive data channel: looks the control connection's
// client up once, then judges each connection to the data port against it.
class DataPeerOwnerCheck {
 public:
  // `control_local` and `control_peer` are the server's and the client's ends
  // of the control connection.
  DataPeerOwnerCheck(const Endpoint& control_local, const Endpoint& control_peer);

  // `data_local` and `data_peer` are the server's and the peer's ends of an
  // accepted data connection.
  DataPeerVerdict Judge(const Endpoint& data_local, const Endpoint& data_peer) const;

 private:
  std::optional<uid_t> control_owner_;
};

}  // namespace quillbox::net
