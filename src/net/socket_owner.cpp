/*
 * Decides whether a data connection's far end belongs to the same local client as the control
 * connection. The kernel's socket diagnostics give the user and inode of a TCP socket, and the
 * descriptor links under /proc show which process holds that inode. ClientProcess looks up the
 * client's control socket once, then compares each arriving peer or target listener with it: first
 * by user, then, where processes can be read, by one process holding both sockets. When the
 * control socket is unknown or the other end is not on this host, the verdict is CheckAddress.
 * Recently matched processes are shared between threads under a lock.
 */
#include "net/socket_owner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/retry.h"
#include "base/unique_fd.h"

namespace quillbox::net {

namespace {

// The kernel answers at once; the limit only keeps a broken netlink from
// holding a transfer.
constexpr timeval kReplyTimeout{1, 0};

std::optional<in_addr> ParseIPv4(const std::string& ip) {
  in_addr address{};
  if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// A connected netlink socket takes replies from the kernel alone: no local
// process can slip an answer of its own in.
UniqueFd OpenDiagSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return fd;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Without the receive timeout a missing reply would block the caller in recv; if either call
  // fails, no socket is returned and the lookup finds nothing.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyTimeout, sizeof kReplyTimeout) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return UniqueFd();
  }
  return fd;
}

// An IPv4 address fills only the first of the four address words. Both sides are in network byte
// order, so they compare without conversion.
bool SameConnection(const inet_diag_sockid& found, const inet_diag_sockid& asked) {
  return found.idiag_sport == asked.idiag_sport && found.idiag_dport == asked.idiag_dport &&
         found.idiag_src[0] == asked.idiag_src[0] && found.idiag_dst[0] == asked.idiag_dst[0];
}

// The socket in the kernel's answer to an exact lookup of `asked`: the
// connection itself, or the listener offered in its place.
std::optional<SocketInfo> SocketInReply(const char* reply, size_t length, uint32_t sequence,
                                        const inet_diag_sockid& asked) {
  // NLMSG_NEXT takes each message's size off this count, so it has to be a variable of its own.
  auto left = static_cast<unsigned int>(length);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != sequence) continue;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
    // The message must be long enough for the whole inet_diag_msg before its fields are read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    const bool listening = message->idiag_state == TCP_LISTEN;
    // A listener may be bound to any address, or be an IPv6 one taking IPv4
    // too: only its port is its own.
    if (listening ? message->id.idiag_sport != asked.idiag_sport
                  : !SameConnection(message->id, asked)) {
      return std::nullopt;
    }
    return SocketInfo{static_cast<uid_t>(message->idiag_uid),
                      static_cast<ino_t>(message->idiag_inode), listening};
  }
  return std::nullopt;
}

// Processes that were clients lately: a client making many sessions (a
// mirror, a test) is found again without reading every process.
class RecentClients {
 public:
  std::vector<pid_t> List() {
    std::scoped_lock lock(lock_);
    return pids_;
  }
  // Keeps the newest first and each pid once: a pid already listed moves to the front, and a 17th
  // distinct one pushes out the oldest.
  void Remember(pid_t pid) {
    std::scoped_lock lock(lock_);
    std::erase(pids_, pid);
    pids_.insert(pids_.begin(), pid);
    if (pids_.size() > kKept) pids_.pop_back();
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex lock_;
  std::vector<pid_t> pids_;
};

// Never destroyed: a connection thread may still judge a peer while the process exits.
RecentClients& Recent() {
  static RecentClients* recent = new RecentClients;
  return *recent;
}

std::optional<pid_t> ParsePid(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  const auto [rest, error] = std::from_chars(name, end, pid);
  // The whole name must be a positive number: "123" gives 123, while "self" and "12a" give
  // nothing.
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool IsHostAddress(const std::string& ip) {
  const std::optional<in_addr> address = ParseIPv4(ip);
  if (!address) return false;
  if ((ntohl(address->s_addr) >> 24) == 127) return true;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    found =
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address->s_addr;
  }
  ::freeifaddrs(interfaces);
  return found;
}

// Here `local` is the near end of the socket being sought, so to find a peer's socket the caller
// passes the peer's address first. Bad addresses, netlink failures and a missing socket all give
// nothing.
std::optional<SocketInfo> LookUpSocket(const Endpoint& local, const Endpoint& remote) {
  const std::optional<in_addr> local_address = ParseIPv4(local.ip);
  const std::optional<in_addr> remote_address = ParseIPv4(remote.ip);
  if (!local_address || !remote_address) return std::nullopt;
  const UniqueFd fd = OpenDiagSocket();
  if (!fd.Valid()) return std::nullopt;

  constexpr uint32_t kSequence = 1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  inet_diag_sockid& asked = request.body.id;
  asked.idiag_sport = htons(local.port);
  asked.idiag_dport = htons(remote.port);
  asked.idiag_src[0] = local_address->s_addr;
  asked.idiag_dst[0] = remote_address->s_addr;
  // The no-cookie value lets the kernel match on addresses and ports alone; the socket's cookie is
  // not known here.
  asked.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  asked.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (RetryOnInterrupt([&] { return ::send(fd.Get(), &request, sizeof request, 0); }) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char reply[8192];
  const ssize_t length = RetryOnInterrupt([&] { return ::recv(fd.Get(), reply, sizeof reply, 0); });
  if (length <= 0) return std::nullopt;
  return SocketInReply(reply, static_cast<size_t>(length), kSequence, asked);
}

bool CanSeeProcessesOf(uid_t uid) {
  const uid_t self = ::geteuid();
  return self == 0 || self == uid;
}

// Bit i of the result is set when the process has the i-th inode open. A process whose descriptors
// cannot be read gives 0, the same as one holding none of them.
unsigned SocketsHeldBy(pid_t pid, std::initializer_list<ino_t> inodes) {
  std::vector<std::string> names;
  for (const ino_t inode : inodes) names.push_back("socket:[" + std::to_string(inode) + "]");
  // One bit for each inode: two give (1 << 2) - 1 = 3, the value callers compare with, and
  // reaching it ends the scan early.
  const unsigned all = (1u << names.size()) - 1;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  // On success the stream owns dir_fd and closedir closes it; only the failure path closes it by
  // hand.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  unsigned found = 0;
  char target[64];
  while (found != all) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
    // readlinkat cuts a long link without saying so and adds no terminator, so a completely filled
    // buffer is skipped as possibly incomplete.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    const std::string_view link(target, static_cast<size_t>(length));
    for (size_t i = 0; i < names.size(); ++i) {
      if (link == names[i]) found |= 1u << i;
    }
  }
  ::closedir(dir);
  return found;
}

// Stops at the first process that holds both sockets, so the result has at most one entry.
std::vector<pid_t> ProcessesHoldingBoth(uid_t uid, ino_t first, ino_t second) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  std::vector<pid_t> found;
  while (found.empty()) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::optional<pid_t> pid = ParsePid(entry->d_name);
    if (!pid || *pid == self) continue;
    struct stat info {};
    // Comparing the directory's owner first avoids reading the descriptors of other users'
    // processes. A process that has exited meanwhile fails the stat and is passed over.
    if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != uid) continue;
    if (SocketsHeldBy(*pid, {first, second}) == 3u) found.push_back(*pid);
  }
  ::closedir(proc);
  // This process last: it holds every connection the server has.
  if (found.empty() && ::geteuid() == uid && SocketsHeldBy(self, {first, second}) == 3u) {
    found.push_back(self);
  }
  return found;
}

ClientProcess::ClientProcess(const Endpoint& control_local, const Endpoint& control_peer) {
  if (!IsHostAddress(control_peer.ip)) return;
  // The client's socket is the one bound to its own end of the connection.
  control_ = LookUpSocket(control_peer, control_local);
  // A listener in the answer means the connection itself was not found, and inode 0 means no
  // process holds the socket. Neither identifies a client, so later verdicts fall back to
  // CheckAddress.
  if (control_ && (control_->listening || control_->inode == 0)) control_.reset();
  see_processes_ = control_ && CanSeeProcessesOf(control_->uid);
}

// Once the client is known and the peer is on this host, a failed lookup leads to Refuse, not to
// CheckAddress.
PeerVerdict ClientProcess::JudgeArrival(const Endpoint& data_local, const Endpoint& data_peer) {
  if (!control_ || !IsHostAddress(data_peer.ip)) return PeerVerdict::CheckAddress;
  std::optional<SocketInfo> peer = LookUpSocket(data_peer, data_local);
  if (peer && peer->listening) peer.reset();  // the connection is gone already
  return JudgeSocket(peer);
}

PeerVerdict ClientProcess::JudgeTarget(const Endpoint& target, const std::string& from_ip) {
  if (!control_ || !IsHostAddress(target.ip)) return PeerVerdict::CheckAddress;
  // Nothing is connected yet, so the remote port is given as 0: no established connection matches
  // it and the kernel offers the listener on the target port.
  std::optional<SocketInfo> listener = LookUpSocket(target, Endpoint{from_ip, 0});
  if (listener && !listener->listening) listener.reset();
  return JudgeSocket(listener);
}

// Reads control_ without checking it, so callers must have made sure it is set, as JudgeArrival
// and JudgeTarget do.
PeerVerdict ClientProcess::JudgeSocket(const std::optional<SocketInfo>& socket) {
  // A socket no process holds any more could have been anyone's.
  if (!socket || socket->inode == 0 || socket->uid != control_->uid) return PeerVerdict::Refuse;
  // Where the client's processes cannot be read, its user is all there is to compare.
  if (!see_processes_) return PeerVerdict::Admit;
  return HeldByClient(socket->inode) ? PeerVerdict::Admit : PeerVerdict::Refuse;
}

// Tries the cheapest source first: processes already matched for this client, then recent clients
// of other sessions, then a walk through /proc. Remembered pids are only hints. Each must hold
// both inodes now, so a pid that has exited or been reused does not match by its number alone.
bool ClientProcess::HeldByClient(ino_t inode) {
  const auto holds_both = [&](pid_t pid) {
    return SocketsHeldBy(pid, {control_->inode, inode}) == 3u;
  };
  for (const pid_t pid : processes_) {
    if (holds_both(pid)) return true;
  }
  std::vector<pid_t> found;
  for (const pid_t pid : Recent().List()) {
    // Pids in processes_ were tried above and are not read a second time.
    if (std::find(processes_.begin(), processes_.end(), pid) == processes_.end() &&
        holds_both(pid)) {
      found.push_back(pid);
      break;
    }
  }
  if (found.empty()) found = ProcessesHoldingBoth(control_->uid, control_->inode, inode);
  if (found.empty()) return false;
  // A client may use several processes, so a new match is added beside the earlier ones. It is
  // also shared through Recent, which spares later sessions the full walk.
  processes_.push_back(found.front());
  Recent().Remember(found.front());
  return true;
}

}  // namespace quillbox::net
