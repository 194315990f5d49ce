#include "net/socket_owner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "net/retry.h"
#include "net/unique_fd.h"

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
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyTimeout, sizeof kReplyTimeout) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool SameSocket(const inet_diag_sockid& found, const inet_diag_sockid& asked) {
  return found.idiag_sport == asked.idiag_sport && found.idiag_dport == asked.idiag_dport &&
         found.idiag_src[0] == asked.idiag_src[0] && found.idiag_dst[0] == asked.idiag_dst[0];
}

// The owner in the kernel's answer to an exact lookup of `asked`.
std::optional<uid_t> OwnerInReply(const char* reply, size_t length, uint32_t sequence,
                                  const inet_diag_sockid& asked) {
  auto left = static_cast<unsigned int>(length);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != sequence) continue;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A listener found in place of the connection, or a socket no process
    // holds (its inode is gone), says nothing of who made the connection.
    if (!SameSocket(message->id, asked) || message->idiag_state == TCP_LISTEN ||
        message->idiag_inode == 0) {
      return std::nullopt;
    }
    return static_cast<uid_t>(message->idiag_uid);
  }
  return std::nullopt;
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

std::optional<uid_t> SocketOwner(const Endpoint& local, const Endpoint& remote) {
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
  asked.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  asked.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (RetryOnInterrupt([&] { return ::send(fd.Get(), &request, sizeof request, 0); }) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char reply[8192];
  const ssize_t length = RetryOnInterrupt([&] { return ::recv(fd.Get(), reply, sizeof reply, 0); });
  if (length <= 0) return std::nullopt;
  return OwnerInReply(reply, static_cast<size_t>(length), kSequence, asked);
}

DataPeerVerdict JudgeDataPeer(std::optional<uid_t> control_owner, bool data_peer_on_host,
                              std::optional<uid_t> data_owner) {
  if (!control_owner || !data_peer_on_host) return DataPeerVerdict::CheckAddress;
  if (!data_owner) return DataPeerVerdict::OwnerGone;
  return data_owner == control_owner ? DataPeerVerdict::Admit : DataPeerVerdict::Refuse;
}

DataPeerOwnerCheck::DataPeerOwnerCheck(const Endpoint& control_local,
                                       const Endpoint& control_peer) {
  // The client's socket is the one bound to its own end of the connection.
  if (IsHostAddress(control_peer.ip)) control_owner_ = SocketOwner(control_peer, control_local);
}

DataPeerVerdict DataPeerOwnerCheck::Judge(const Endpoint& data_local,
                                          const Endpoint& data_peer) const {
  if (!control_owner_) return DataPeerVerdict::CheckAddress;
  const bool on_host = IsHostAddress(data_peer.ip);
  return JudgeDataPeer(control_owner_, on_host,
                       on_host ? SocketOwner(data_peer, data_local) : std::nullopt);
}

}  // namespace quillbox::net
