#include "net/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/socket_ops.h"
#include "net/tests/test_peer.h"

namespace quillbox::net {
namespace {

using test::ConnectClient;

constexpr uid_t kNobody = 65534;

// Both ends of a connection on 127.0.0.1, made by this process.
struct LoopbackPair {
  UniqueFd listener = test::ListenAnywhere();
  UniqueFd client = ConnectClient(test::PortOf(listener.Get()));
  UniqueFd server{::accept(listener.Get(), nullptr, nullptr)};
  Endpoint client_end = LocalEndpoint(client.Get());
  Endpoint server_end = LocalEndpoint(server.Get());
};

// A socket of a child process, which holds it for as long as this object
// lives: connected to 127.0.0.1:port, or listening when port is 0. The child
// keeps none of this process's descriptors, and runs as `uid` when given (needs
// root).
class ChildSocket {
 public:
  explicit ChildSocket(uint16_t port, std::optional<uid_t> uid = std::nullopt) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) {
      // The hold pipe ends only when no write end is left open, ours included.
      const int report_fd = ::fcntl(report[1], F_DUPFD, kChildFds);
      const int hold_fd = ::fcntl(hold[0], F_DUPFD, kChildFds + 1);
      ::syscall(SYS_close_range, 3U, static_cast<unsigned>(kChildFds - 1), 0U);
      ::syscall(SYS_close_range, static_cast<unsigned>(kChildFds + 2), ~0U, 0U);
      RunChild(port, uid.value_or(static_cast<uid_t>(-1)), report_fd, hold_fd);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_.Reset(hold[1]);
    const UniqueFd reported(report[0]);
    uint16_t local_port = 0;
    if (::read(reported.Get(), &local_port, sizeof local_port) != sizeof local_port ||
        local_port == 0) {
      throw std::runtime_error("the child could not make its socket");
    }
    end_ = Endpoint{"127.0.0.1", local_port};
  }
  ~ChildSocket() {
    hold_.Reset();
    ::waitpid(child_, nullptr, 0);
  }
  ChildSocket(const ChildSocket&) = delete;
  ChildSocket& operator=(const ChildSocket&) = delete;

  // The child's end: its connection's local end, or where it listens.
  const Endpoint& End() const { return end_; }

 private:
  static constexpr int kChildFds = 1000;  // where the child keeps its two pipe ends

  // Raw system calls: the child of a threaded process may only make async-signal-safe calls.
  [[noreturn]] static void RunChild(uint16_t port, uid_t uid, int report_fd, int hold_fd) {
    uint16_t local_port = 0;
    const bool switched =
        uid == static_cast<uid_t>(-1) || (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                                          ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
                                          ::syscall(SYS_setresuid, uid, uid, uid) == 0);
    if (switched) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      const bool made =
          port != 0 ? ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                    : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::listen(fd, 4) == 0;
      if (made && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        local_port = ntohs(local.sin_port);
      }
    }
    (void)!::write(report_fd, &local_port, sizeof local_port);
    char byte;
    while (::read(hold_fd, &byte, 1) > 0) {
    }
    ::_exit(0);
  }

  pid_t child_ = -1;
  UniqueFd hold_;
  Endpoint end_;
};

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a socket under another uid"

TEST(SocketOwnerTest, TheKernelReportsTheUserAndInodeOfBothEnds) {
  LoopbackPair pair;
  for (const auto& [local, remote] :
       {std::pair(pair.client_end, pair.server_end), std::pair(pair.server_end, pair.client_end)}) {
    const std::optional<SocketInfo> info = LookUpSocket(local, remote);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(::geteuid(), info->uid);
    EXPECT_NE(0U, info->inode);
    EXPECT_FALSE(info->listening);
  }
  EXPECT_EQ(1U, SocketsHeldBy(::getpid(), {LookUpSocket(pair.client_end, pair.server_end)->inode}));
}

TEST(SocketOwnerTest, AListenerIsFoundByTheConnectionThatWouldReachIt) {
  LoopbackPair pair;
  const Endpoint listening{"127.0.0.1", test::PortOf(pair.listener.Get())};
  const std::optional<SocketInfo> info = LookUpSocket(listening, Endpoint{"127.0.0.1", 0});
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->listening);
  EXPECT_NE(0U, info->inode);
  pair.listener.Reset();
  EXPECT_EQ(std::nullopt, LookUpSocket(listening, Endpoint{"127.0.0.1", 0}));
}

TEST(SocketOwnerTest, ASocketMadeUnderAnotherUidReportsThatUid) {
  SKIP_UNLESS_ROOT();
  UniqueFd listener = test::ListenAnywhere();
  const uint16_t port = test::PortOf(listener.Get());
  ChildSocket foreign(port, kNobody);
  EXPECT_EQ(kNobody, LookUpSocket(foreign.End(), Endpoint{"127.0.0.1", port})->uid);
}

TEST(SocketOwnerTest, ASocketItsProcessClosedHasNoInode) {
  LoopbackPair pair;
  {
    SCOPED_TRACE("not an IPv4 address");
    EXPECT_EQ(std::nullopt, LookUpSocket(Endpoint{"::1", pair.client_end.port}, pair.server_end));
  }
  // Closed while the far end still holds its side: the kernel keeps the
  // socket, with no process and root as its owner.
  pair.client.Reset();
  const std::optional<SocketInfo> info = LookUpSocket(pair.client_end, pair.server_end);
  if (info) {
    EXPECT_EQ(0U, info->inode);
  }
}

TEST(SocketOwnerTest, HostAddressesAreLoopbackAndThoseOfTheInterfaces) {
  struct Case {
    const char* ip;
    bool on_host;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.45.6.7", true}, {"192.0.2.1", false},
                        {"0.0.0.0", false},  {"localhost", false}, {"::1", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(c.on_host, IsHostAddress(c.ip));
  }
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(0, ::getifaddrs(&interfaces));
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const Endpoint address = EndpointOf(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr));
    SCOPED_TRACE(address.ip);
    EXPECT_TRUE(IsHostAddress(address.ip));
  }
  ::freeifaddrs(interfaces);
}

// The data connection's other end must be in the control connection's client
// process: another process of the same user is as much a stranger as another
// user, and so is a socket whose process has already closed it.
TEST(ClientProcessTest, AdmitsOnlyConnectionsOfTheClientsOwnProcess) {
  LoopbackPair control;
  ClientProcess client(control.server_end, control.client_end);
  LoopbackPair data;
  const uint16_t port = test::PortOf(data.listener.Get());
  EXPECT_EQ(PeerVerdict::Admit, client.JudgeArrival(data.server_end, data.client_end));
  {
    ChildSocket other_process(port);
    EXPECT_EQ(PeerVerdict::Refuse,
              client.JudgeArrival(Endpoint{"127.0.0.1", port}, other_process.End()));
  }
  data.client.Reset();
  EXPECT_EQ(PeerVerdict::Refuse, client.JudgeArrival(data.server_end, data.client_end));

  SKIP_UNLESS_ROOT();
  ChildSocket foreign(port, kNobody);
  EXPECT_EQ(PeerVerdict::Refuse, client.JudgeArrival(Endpoint{"127.0.0.1", port}, foreign.End()));
}

TEST(ClientProcessTest, AnActiveTargetMustBeTheClientsOwnListener) {
  LoopbackPair control;
  ClientProcess client(control.server_end, control.client_end);
  UniqueFd own_listener = test::ListenAnywhere();
  const Endpoint own{"127.0.0.1", test::PortOf(own_listener.Get())};
  EXPECT_EQ(PeerVerdict::Admit, client.JudgeTarget(own, "127.0.0.1"));
  {
    ChildSocket other_process(0);
    EXPECT_EQ(PeerVerdict::Refuse, client.JudgeTarget(other_process.End(), "127.0.0.1"));
  }
  own_listener.Reset();
  EXPECT_EQ(PeerVerdict::Refuse, client.JudgeTarget(own, "127.0.0.1")) << "nothing listens";
  EXPECT_EQ(PeerVerdict::CheckAddress, client.JudgeTarget({"192.0.2.1", 4000}, "127.0.0.1"));

  SKIP_UNLESS_ROOT();
  ChildSocket foreign(0, kNobody);
  EXPECT_EQ(PeerVerdict::Refuse, client.JudgeTarget(foreign.End(), "127.0.0.1"));
}

TEST(ClientProcessTest, AControlClientElsewhereLeavesTheDecisionToTheAddress) {
  LoopbackPair data;
  ClientProcess client(Endpoint{"127.0.0.1", 21}, Endpoint{"192.0.2.1", 40000});
  EXPECT_EQ(PeerVerdict::CheckAddress, client.JudgeArrival(data.server_end, data.client_end));
  EXPECT_EQ(PeerVerdict::CheckAddress, client.JudgeTarget(data.client_end, "127.0.0.1"));
}

}  // namespace
}  // namespace quillbox::net
