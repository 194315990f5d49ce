#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "net/tcp.h"

namespace quillbox::net {

// True for a loopback address and for an address of one of this host's
// interfaces: whatever connects from there is a process on this machine.
bool IsHostAddress(const std::string& ip);

// What the kernel's socket diagnostics report of one IPv4 TCP socket.
struct SocketInfo {
  uid_t uid = 0;
  // The socket's inode, which the descriptors of the processes holding it name.
  // 0 once no process holds it (closed, waiting out its close): the kernel then
  // reports root as the owner, which would be a lie.
  ino_t inode = 0;
  bool listening = false;
};

// The socket bound to `local` and connected to `remote`. When no such
// connection exists the kernel offers the listener that a connection from
// `remote` to `local` would reach (listening is then true): that is how a
// listener is looked up. Nothing when the kernel cannot be asked or knows no
// socket there. Never throws.
std::optional<SocketInfo> LookUpSocket(const Endpoint& local, const Endpoint& remote);

// Whether this process may read which sockets the processes of `uid` hold
// (its own user's, or any as root).
bool CanSeeProcessesOf(uid_t uid);

// Which of `inodes` the descriptors of process `pid` name, as one bit per
// inode in the order given. 0 when the process is gone or cannot be read.
unsigned SocketsHeldBy(pid_t pid, std::initializer_list<ino_t> inodes);

// The processes of `uid` that hold both sockets, found by reading every such
// process's descriptors; this process is read last. Stops at the first found.
std::vector<pid_t> ProcessesHoldingBoth(uid_t uid, ino_t first, ino_t second);

// What to do with a data connection's other end.
enum class PeerVerdict {
  Admit,         // it belongs to the client of the control connection
  Refuse,        // it belongs to someone else, or to no one any more
  CheckAddress,  // the kernel cannot tell: only the peer's address can decide
};

// The client behind one control connection, as the kernel tells it: its
// user, and where that user's processes may be read, the process holding the
// control connection. Every data connection, in either direction, must have
// its other end in that same process: on this host any local process has the
// client's address and can see a new listening port, and the server's own
// sockets share the user of a client of the same account.
//
// Looked up once, when first needed; used by the session's own thread.
class ClientProcess {
 public:
  // `control_local` and `control_peer` are the server's and the client's ends
  // of the control connection.
  ClientProcess(const Endpoint& control_local, const Endpoint& control_peer);

  // A connection accepted on a passive port: `data_local` is the server's
  // end, `data_peer` the other.
  PeerVerdict JudgeArrival(const Endpoint& data_local, const Endpoint& data_peer);
  // The listener an active data connection from `from_ip` to `target` would
  // reach. Not the server's own: callers check that first.
  PeerVerdict JudgeTarget(const Endpoint& target, const std::string& from_ip);

 private:
  PeerVerdict JudgeSocket(const std::optional<SocketInfo>& socket);
  // Whether a process that holds the control connection also holds `inode`.
  bool HeldByClient(ino_t inode);

  std::optional<SocketInfo> control_;  // the client's end; nothing when not local or unknown
  bool see_processes_ = false;
  std::vector<pid_t> processes_;  // the client's processes found so far
};

}  // namespace quillbox::net
