#include "net/socket_owner.h"

#include <arpa/inet.h>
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

// A connection to 127.0.0.1:port made by a child process running as nobody,
// which holds it open for as long as this object lives. Needs root.
class ForeignClient {
 public:
  explicit ForeignClient(uint16_t port) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) {
      // The hold pipe ends only when no write end is left open, ours included.
      ::close(hold[1]);
      ::close(report[0]);
      RunChild(port, report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_.Reset(hold[1]);
    const UniqueFd reported(report[0]);
    uint16_t local_port = 0;
    if (::read(reported.Get(), &local_port, sizeof local_port) != sizeof local_port ||
        local_port == 0) {
      throw std::runtime_error("the child could not connect as nobody");
    }
    end_ = Endpoint{"127.0.0.1", local_port};
  }
  ~ForeignClient() {
    hold_.Reset();
    ::waitpid(child_, nullptr, 0);
  }
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;

  const Endpoint& End() const { return end_; }

 private:
  // Raw system calls: the child of a threaded process may only make async-signal-safe calls.
  [[noreturn]] static void RunChild(uint16_t port, int report_fd, int hold_fd) {
    uint16_t local_port = 0;
    if (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(port);
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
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

TEST(SocketOwnerTest, BothEndsOfALoopbackConnectionBelongToThisProcessUser) {
  LoopbackPair pair;
  EXPECT_EQ(::getuid(), SocketOwner(pair.client_end, pair.server_end));
  EXPECT_EQ(::getuid(), SocketOwner(pair.server_end, pair.client_end));
}

TEST(SocketOwnerTest, ASocketMadeUnderAnotherUidReportsThatUid) {
  SKIP_UNLESS_ROOT();
  UniqueFd listener = test::ListenAnywhere();
  const uint16_t port = test::PortOf(listener.Get());
  ForeignClient foreign(port);
  EXPECT_EQ(kNobody, SocketOwner(foreign.End(), Endpoint{"127.0.0.1", port}));
}

TEST(SocketOwnerTest, NothingWhenNoProcessOwnsTheConnection) {
  LoopbackPair pair;
  const Endpoint listening{"127.0.0.1", test::PortOf(pair.listener.Get())};
  {
    SCOPED_TRACE("no such connection: the kernel would offer its listener instead");
    EXPECT_EQ(std::nullopt, SocketOwner(listening, Endpoint{"127.0.0.1", 1}));
  }
  {
    SCOPED_TRACE("not an IPv4 address");
    EXPECT_EQ(std::nullopt, SocketOwner(Endpoint{"::1", pair.client_end.port}, pair.server_end));
  }
  {
    // Closed while the far end still holds its side: the kernel keeps the
    // socket, reporting root as its owner.
    SCOPED_TRACE("closed by its process");
    pair.client.Reset();
    EXPECT_EQ(std::nullopt, SocketOwner(pair.client_end, pair.server_end));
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

TEST(SocketOwnerTest, TheVerdictComparesOwnersOnlyWhenTheControlOwnerIsKnown) {
  using Verdict = DataPeerVerdict;
  struct Case {
    const char* name;
    std::optional<uid_t> control_owner;
    bool data_peer_on_host;
    std::optional<uid_t> data_owner;
    Verdict expected;
  };
  const Case cases[] = {
      {"same user", 1000, true, 1000, Verdict::Admit},
      {"same user, root", 0, true, 0, Verdict::Admit},
      {"another user", 1000, true, 1001, Verdict::Refuse},
      {"root is another user too", 1000, true, 0, Verdict::Refuse},
      {"local peer whose owner is gone", 1000, true, std::nullopt, Verdict::OwnerGone},
      {"data peer elsewhere", 1000, false, std::nullopt, Verdict::CheckAddress},
      {"control owner unknown", std::nullopt, true, 1000, Verdict::CheckAddress},
      {"nothing known", std::nullopt, false, std::nullopt, Verdict::CheckAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, JudgeDataPeer(c.control_owner, c.data_peer_on_host, c.data_owner));
  }
}

TEST(DataPeerOwnerCheckTest, AdmitsTheControlUsersConnectionsAndRefusesAnotherUsers) {
  LoopbackPair control;
  const DataPeerOwnerCheck check(control.server_end, control.client_end);
  LoopbackPair data;
  EXPECT_EQ(DataPeerVerdict::Admit, check.Judge(data.server_end, data.client_end));

  SKIP_UNLESS_ROOT();
  const uint16_t port = test::PortOf(data.listener.Get());
  ForeignClient foreign(port);
  EXPECT_EQ(DataPeerVerdict::Refuse, check.Judge(Endpoint{"127.0.0.1", port}, foreign.End()));
}

TEST(DataPeerOwnerCheckTest, AControlClientElsewhereLeavesTheDecisionToTheAddress) {
  LoopbackPair data;
  const DataPeerOwnerCheck check(Endpoint{"127.0.0.1", 21}, Endpoint{"192.0.2.1", 40000});
  EXPECT_EQ(DataPeerVerdict::CheckAddress, check.Judge(data.server_end, data.client_end));
}

}  // namespace
}  // namespace quillbox::net
