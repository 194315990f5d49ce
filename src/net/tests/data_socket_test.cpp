/*
 * Exercises DataSocket over real loopback sockets: listening, accepting, connecting, moving bytes,
 * and sending on a broken connection. Most cases run in one thread, because the kernel completes a
 * connection to a listening port before anyone accepts it, so a client can connect first and be
 * accepted afterwards. A second thread appears where one side would otherwise block the other, or
 * where a call might hang and must be given up on. DataPair supplies a connected pair for the
 * transfer tests, and FreePorts supplies ports for the tests that need a known number.
 */
#include "net/data_socket.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_write_error.h"
#include "net/own_ports.h"
#include "net/socket_error.h"
#include "net/tests/test_peer.h"
#include "tests/support/temp_dir.h"

namespace quillbox::net {
namespace {

using namespace std::chrono_literals;
using test::ConnectClient;
using test::FinishesInTime;
using test::MakeControlPair;

// The limit for waits that should end early, so a passing test does not spend it. Tests of the
// time-out itself use 50 or 100 ms.
constexpr auto kLongWait = 30s;
using Readiness = DataSocket::Readiness;

// Accept takes a point in time, not a duration, so the limit is fixed here, before the call
// starts.
std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// A port the system just handed out, with the `count` - 1 ports above it
// free as well.
uint16_t FreePorts(int count) {
  // The ports are probed and not held, so they are known to be free only at the moment of the
  // probe. A run with a taken port in it is given up for a new base, up to 50 times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The listener is a temporary that is gone at the end of this statement; otherwise it would
    // occupy the very port probed below.
    const uint16_t base = test::PortOf(test::ListenAnywhere().Get());
    // Keeps base + i within 16 bits. With a count of 3, a base above 65532 is passed over, so the
    // cast below cannot wrap round to a low port.
    if (base > 65535 - count) continue;
    bool free = true;
    for (int i = 0; i < count && free; ++i)
      free = test::PortIsFree(static_cast<uint16_t>(base + i));
    if (free) return base;
  }
  throw std::runtime_error("no run of free ports");
}

// The bytes run 0, 7, 14 and so on and repeat only after 251 places. As 251 does not divide the
// block sizes used here, a block that is lost, doubled or out of place shows up in a comparison: a
// shift by 64 KB moves the pattern by 25 places.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

// A data connection accepted by a DataSocket, and its client end.
struct DataPair {
  test::ControlPair control = MakeControlPair();
  // Shared, so that a test can hand the socket to a thread that may outlast the test body.
  std::shared_ptr<DataSocket> socket = std::make_shared<DataSocket>();
  UniqueFd client;
  Endpoint peer;

  // The client connects before Accept runs; the connection waits in the listener's queue, so no
  // second thread is needed. Should Accept hand back nothing, value() throws and the test fails
  // here.
  DataPair() {
    socket->Listen("127.0.0.1", 0, 0, 0);
    client = ConnectClient(socket->ListenPort());
    peer = socket->Accept(Deadline(kLongWait), *control.server).value();
  }
};

// --- Listening ---------------------------------------------------------------

struct RangeCase {
  const char* name;
  std::vector<int> taken;  // offsets from the first free port
  int min, max;
  int expected;  // offset of the port listened on; -1: none is free
};

// Each case occupies some ports of a fresh run and asks for a range within it. In "first taken",
// the port base + 0 is held and the range is base to base + 2, so base + 1 must be chosen.
TEST(DataSocketListenTest, RangeTakesItsFirstFreePort) {
  const RangeCase cases[] = {
      {"all free", {}, 0, 2, 0},
      {"first taken", {0}, 0, 2, 1},
      {"first two taken", {0, 1}, 0, 2, 2},
      {"one port", {}, 1, 1, 1},
      {"all taken", {0, 1, 2}, 0, 2, -1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t base = FreePorts(3);
    // Declared before the socket, so the ports stay occupied for as long as it exists. The
    // listeners are held by pointer because their atomic member makes them impossible to move into
    // a vector.
    std::vector<std::unique_ptr<TcpListener>> holders;
    for (int offset : c.taken) {
      holders.push_back(std::make_unique<TcpListener>("127.0.0.1", base + offset, 1));
    }
    DataSocket socket;
    const auto min = static_cast<uint16_t>(base + c.min);
    const auto max = static_cast<uint16_t>(base + c.max);
    // With the whole range taken, Listen must throw an error that names both bounds, and must not
    // fall back to a port outside the range.
    if (c.expected < 0) {
      try {
        socket.Listen("127.0.0.1", min, max, 0);
        FAIL() << "listened on " << socket.ListenPort();
      } catch (const SocketError& error) {
        EXPECT_EQ("Can not bind in port range (" + std::to_string(min) + " - " +
                      std::to_string(max) + ")",
                  error.what());
      }
      EXPECT_FALSE(socket.Listening());
      continue;
    }
    socket.Listen("127.0.0.1", min, max, 0);
    EXPECT_TRUE(socket.Listening());
    EXPECT_EQ(base + c.expected, socket.ListenPort());
    // A port number alone does not prove that anything listens there; a client has to get through.
    EXPECT_NO_THROW(ConnectClient(socket.ListenPort()));
  }
}

// The inner scopes matter: each socket must give up the preferred port before the next step binds
// it again.
TEST(DataSocketListenTest, WithoutARangeTakesThePreferredPortElseOneTheSystemChooses) {
  const uint16_t preferred = FreePorts(1);
  {
    DataSocket socket;
    socket.Listen("127.0.0.1", 0, 0, preferred);
    EXPECT_EQ(preferred, socket.ListenPort());
  }
  {
    // Half a range counts as none.
    DataSocket socket;
    socket.Listen("127.0.0.1", preferred, 0, preferred);
    EXPECT_EQ(preferred, socket.ListenPort());
  }
  // With the preferred port occupied, Listen must move to another one instead of failing.
  const TcpListener holder("127.0.0.1", preferred, 1);
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, preferred);
  EXPECT_NE(preferred, socket.ListenPort());
  // The system is asked for a port by passing 0, so ListenPort must report the number actually
  // given.
  EXPECT_NE(0, socket.ListenPort());
  EXPECT_NO_THROW(ConnectClient(socket.ListenPort()));
}

// --- Accepting -----------------------------------------------------------------

TEST(DataSocketAcceptTest, TakesOneConnectionAndReportsItsPeer) {
  test::ControlPair control = MakeControlPair();
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, 0);
  const uint16_t port = socket.ListenPort();
  UniqueFd client = ConnectClient(port);
  const Endpoint peer = socket.Accept(Deadline(kLongWait), *control.server).value();
  EXPECT_EQ("127.0.0.1", peer.ip);
  // The reported peer port must be the client's own local port, which shows that Accept describes
  // the far end and not the listening one.
  EXPECT_EQ(test::PortOf(client.Get()), peer.port);
  EXPECT_TRUE(socket.Connected());
  EXPECT_FALSE(socket.Listening());
  // Taking a connection closes the listener, so a second attempt finds nothing on the port.
  EXPECT_THROW(ConnectClient(port), std::runtime_error) << "a second connection was taken";
}

// Both clients are queued before Accept is called, the refused one first, so the callback must be
// asked twice within a single Accept.
TEST(DataSocketAcceptTest, ARefusedPeerIsClosedAndTheWaitGoesOnForTheNext) {
  test::ControlPair control = MakeControlPair();
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, 0);
  const uint16_t port = socket.ListenPort();
  UniqueFd refused = ConnectClient(port);
  const uint16_t refused_port = test::PortOf(refused.Get());
  UniqueFd admitted = ConnectClient(port);
  // Records the order of the questions as well as their number: a peer skipped or asked about
  // twice would show.
  std::vector<Endpoint> asked_about;
  const auto admit = [&](const Endpoint& local, const Endpoint& peer) {
    EXPECT_EQ(port, local.port);
    asked_about.push_back(peer);
    return peer.port == refused_port ? DataSocket::Admission::Refuse : DataSocket::Admission::Take;
  };
  const Endpoint peer = socket.Accept(Deadline(kLongWait), *control.server, admit).value();
  EXPECT_EQ(test::PortOf(admitted.Get()), peer.port);
  ASSERT_EQ(2U, asked_about.size());
  EXPECT_EQ(refused_port, asked_about[0].port);
  char byte;
  // A result of 0 is the end of the stream, so the refused client sees an orderly close. Had the
  // connection been left open, this read would block.
  EXPECT_EQ(0, ::recv(refused.Get(), &byte, 1, 0)) << "the refused peer was left open";
  // One byte from the admitted client must become readable on the socket, which ties the kept
  // connection to that client and not merely to its reported address.
  ASSERT_EQ(1, ::send(admitted.Get(), "x", 1, 0));
  EXPECT_EQ(Readiness::Data, socket.WaitReady(DataDirection::Receive, *control.server, 5s));
  EXPECT_FALSE(socket.Listening());
}

// Strangers may connect in a burst before the session looks: each is closed
// once judged, and the client's own connection must still find room behind them.
TEST(DataSocketAcceptTest, ABurstOfStrangersLeavesRoomForTheClient) {
  using Admission = DataSocket::Admission;
  test::ControlPair control = MakeControlPair();
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, 0);
  EXPECT_TRUE(OwnListeningPort::IsOwn(socket.ListenPort()));
  std::vector<UniqueFd> strangers;
  // Nobody accepts during this loop, so 40 strangers and then the client itself must all fit in
  // the listener's queue.
  for (int i = 0; i < 40; ++i) strangers.push_back(ConnectClient(socket.ListenPort()));
  const UniqueFd own = ConnectClient(socket.ListenPort());
  const uint16_t own_port = test::PortOf(own.Get());
  const auto judge = [&](const Endpoint&, const Endpoint& peer) {
    return peer.port == own_port ? Admission::Take : Admission::Refuse;
  };
  const Endpoint peer = socket.Accept(Deadline(kLongWait), *control.server, judge).value();
  EXPECT_EQ(own_port, peer.port);
  // ListenPort is still usable as a number after the listener has gone, but the port must have
  // left the register of own ports.
  EXPECT_FALSE(OwnListeningPort::IsOwn(socket.ListenPort())) << "no longer listening";
  for (const UniqueFd& stranger : strangers) {
    char byte;
    // Both an end of stream (0) and an error such as a reset (-1) count as closed; only a received
    // byte would be wrong.
    EXPECT_LE(::recv(stranger.Get(), &byte, 1, 0), 0) << "a stranger was left open";
  }
}

// Covers the variant that looks only at connections already queued. An empty queue gives nullopt
// and leaves the listener open, so the caller can ask again or go on to a blocking Accept.
TEST(DataSocketAcceptTest, WaitingConnectionsAreJudgedWithoutWaiting) {
  using Admission = DataSocket::Admission;
  test::ControlPair control = MakeControlPair();
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, 0);
  const auto take_all = [](const Endpoint&, const Endpoint&) { return Admission::Take; };
  EXPECT_FALSE(socket.AcceptWaiting(take_all).has_value()) << "nobody has connected";
  EXPECT_TRUE(socket.Listening());

  // Of those waiting, the first one taken at once wins; the refused one is closed.
  const UniqueFd refused = ConnectClient(socket.ListenPort());
  const UniqueFd taken = ConnectClient(socket.ListenPort());
  const uint16_t refused_port = test::PortOf(refused.Get());
  const auto judge = [&](const Endpoint&, const Endpoint& peer) {
    return peer.port == refused_port ? Admission::Refuse : Admission::Take;
  };
  // The refused client is at the head of the queue, so one call has to close it and carry on to
  // the next.
  const std::optional<Endpoint> peer = socket.AcceptWaiting(judge);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(test::PortOf(taken.Get()), peer->port);
  EXPECT_TRUE(socket.Connected());
  EXPECT_FALSE(socket.Listening());
  char byte;
  EXPECT_EQ(0, ::recv(refused.Get(), &byte, 1, 0)) << "the refused peer was left open";
}

TEST(DataSocketAcceptTest, ALineOnTheControlConnectionIsHandedBackFirst) {
  test::ControlPair control = MakeControlPair();
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, 0);
  ASSERT_EQ(6, ::send(control.client.Get(), "ABOR\r\n", 6, 0));
  // The line is there before the wait begins and no data client exists, so an empty result can
  // only come from the control connection.
  EXPECT_FALSE(socket.Accept(Deadline(kLongWait), *control.server).has_value());
  EXPECT_TRUE(socket.Listening()) << "the wait may go on after the line";
}

// The time-out has to arrive as a SocketError with its own text. A ConnectionClosedError would
// look to the caller like a session that has ended.
TEST(DataSocketAcceptTest, GivesUpAfterTheTimeout) {
  test::ControlPair control = MakeControlPair();
  DataSocket socket;
  socket.Listen("127.0.0.1", 0, 0, 0);
  try {
    socket.Accept(Deadline(100ms), *control.server);
    FAIL() << "accepted without a client";
  } catch (const ConnectionClosedError&) {
    FAIL() << "a time-out reported as a closed connection";
  } catch (const SocketError& error) {
    EXPECT_STREQ("No data connection was made in time.", error.what());
  }
  EXPECT_FALSE(socket.Connected());
}

// Whether a long Accept ends with ConnectionClosedError; nullopt when it is
// still waiting after the step time-out.
std::optional<bool> AcceptEndsAsClosed(std::shared_ptr<test::ControlPair> control,
                                       std::shared_ptr<DataSocket> socket) {
  // The lambda copies both shared pointers, so a thread still stuck in Accept keeps its sockets
  // alive after the test has given up on it. The result is true for ConnectionClosedError and
  // false if Accept returns normally.
  return FinishesInTime([control, socket] {
    try {
      socket->Accept(Deadline(kLongWait), *control->server);
    } catch (const ConnectionClosedError&) {
      return true;
    }
    return false;
  });
}

TEST(DataSocketAcceptTest, EndsWhenTheControlConnectionHangsUp) {
  auto control = std::make_shared<test::ControlPair>(MakeControlPair());
  auto socket = std::make_shared<DataSocket>();
  socket->Listen("127.0.0.1", 0, 0, 0);
  // Closes the client's end of the control connection, so Accept must notice the hang-up although
  // its own deadline is 30 seconds away.
  control->client.Reset();
  const auto outcome = AcceptEndsAsClosed(control, socket);
  ASSERT_TRUE(outcome.has_value()) << "still waiting after the control connection closed";
  EXPECT_TRUE(*outcome);
}

TEST(DataSocketAcceptTest, ShutdownFromAnotherThreadWakesABlockedAccept) {
  auto control = std::make_shared<test::ControlPair>(MakeControlPair());
  auto socket = std::make_shared<DataSocket>();
  socket->Listen("127.0.0.1", 0, 0, 0);
  std::thread stopper([socket] {
    // Gives Accept time to block first, so that the shutdown has a waiting call to wake.
    std::this_thread::sleep_for(100ms);
    socket->Shutdown();
  });
  const auto outcome = AcceptEndsAsClosed(control, socket);
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_TRUE(outcome.has_value()) << "Accept still blocked after Shutdown";
  EXPECT_TRUE(*outcome);
  EXPECT_FALSE(socket->Connected());
}

// --- Connecting ----------------------------------------------------------------

// Connects a DataSocket from `preferred` to a fresh listener; returns the
// port the listener saw the connection come from.
uint16_t ConnectFrom(DataSocket& socket, uint16_t preferred, int target_fd) {
  // Connect can return before the accept below, since the listener's queue completes the
  // connection.
  socket.Connect("127.0.0.1", preferred, "127.0.0.1", test::PortOf(target_fd));
  EXPECT_TRUE(socket.Connected());
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const UniqueFd accepted(::accept(target_fd, reinterpret_cast<sockaddr*>(&peer), &length));
  EXPECT_TRUE(accepted.Valid());
  // The kernel gives the port in network byte order; without the conversion it could not be
  // compared with the preferred one.
  return ntohs(peer.sin_port);
}

TEST(DataSocketConnectTest, ComesFromThePreferredPortWhenItIsFree) {
  const UniqueFd target = test::ListenAnywhere();
  const uint16_t preferred = FreePorts(1);
  DataSocket socket;
  EXPECT_EQ(preferred, ConnectFrom(socket, preferred, target.Get()));
}

TEST(DataSocketConnectTest, FallsBackWhenThePreferredPortCannotBeBound) {
  const UniqueFd target = test::ListenAnywhere();
  const uint16_t preferred = FreePorts(1);
  // A listener on the preferred port makes binding to it fail, and the connection must then leave
  // from some other port.
  const TcpListener holder("127.0.0.1", preferred, 1);
  DataSocket socket;
  const uint16_t from = ConnectFrom(socket, preferred, target.Get());
  EXPECT_NE(preferred, from);
  EXPECT_NE(0, from);
}

// Two active transfers in a row to one client: the first connection from the
// preferred port still waits out its close, which may keep the second from
// using that port; the second connects all the same.
TEST(DataSocketConnectTest, ConnectsAgainWhileThePreferredPortIsStillClosing) {
  const UniqueFd target = test::ListenAnywhere();
  const uint16_t preferred = FreePorts(1);
  {
    DataSocket first;
    first.Connect("127.0.0.1", preferred, "127.0.0.1", test::PortOf(target.Get()));
    UniqueFd accepted(::accept(target.Get(), nullptr, nullptr));
    first.Disconnect();  // this side closes first and keeps the port in TIME_WAIT
    // Reading to the end confirms that the close has reached the client. Its own end closes with
    // this scope, which completes the close and leaves the waiting state on the side that closed
    // first.
    EXPECT_EQ("", test::ReadAll(accepted.Get()));
  }
  DataSocket second;
  // Only a successful connection is required. Whether the preferred port can be used again this
  // early depends on the system, so the number is not compared.
  EXPECT_NE(0, ConnectFrom(second, preferred, target.Get()));
}

TEST(DataSocketConnectTest, ARefusedConnectionThrows) {
  // Nothing listens on this port, so the system refuses the connection at once.
  const uint16_t closed_port = FreePorts(1);
  DataSocket socket;
  EXPECT_THROW(socket.Connect("127.0.0.1", 0, "127.0.0.1", closed_port), SocketError);
  EXPECT_FALSE(socket.Connected());
}

TEST(DataSocketConnectTest, NoConnectAfterShutdown) {
  const UniqueFd target = test::ListenAnywhere();
  DataSocket socket;
  // The target is listening, so only the earlier Shutdown can make Connect fail: it has to hold
  // for later calls too, not just wake one that is blocked.
  socket.Shutdown();
  EXPECT_THROW(socket.Connect("127.0.0.1", 0, "127.0.0.1", test::PortOf(target.Get())),
               ConnectionClosedError);
}

// --- Moving bytes ----------------------------------------------------------------

TEST(DataSocketTransferTest, ReceiveNowTellsWaitingFromEndOfStream) {
  DataPair pair;
  char buffer[16];
  // An open connection with nothing to read must be distinguishable from one that has ended, which
  // returns 0 below. Mixing them up would cut an upload short or make it wait for ever.
  EXPECT_EQ(DataSocket::kWouldBlock, pair.socket->ReceiveNow(buffer, sizeof buffer));
  ASSERT_EQ(5, ::send(pair.client.Get(), "hello", 5, 0));
  ASSERT_EQ(Readiness::Data,
            pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, kLongWait));
  EXPECT_EQ(5u, pair.socket->ReceiveNow(buffer, sizeof buffer));
  EXPECT_EQ("hello", std::string(buffer, 5));
  pair.client.Reset();
  // The end of the stream also counts as Data: the wait only says that a read will not block, and
  // the read then finds the end.
  ASSERT_EQ(Readiness::Data,
            pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, kLongWait));
  EXPECT_EQ(0u, pair.socket->ReceiveNow(buffer, sizeof buffer));
}

// A receiving connection wakes its reader in batches; a sender that slows
// down to a trickle must still see each byte taken long before the wait's
// limit, not held back until a batch is complete.
TEST(DataSocketTransferTest, ATrickleAfterABurstIsTakenAsItComes) {
  DataPair pair;
  const std::string burst = Pattern(1024 * 1024);
  std::string received;
  std::vector<char> buffer(64 * 1024);
  // One step of a receive loop: take what is there, or wait once if there is nothing. A failed
  // wait is recorded without leaving the test, and the loop below stops on it.
  const auto receive_once = [&] {
    const size_t n = pair.socket->ReceiveNow(buffer.data(), buffer.size());
    if (n == DataSocket::kWouldBlock) {
      EXPECT_EQ(Readiness::Data,
                pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, 5s));
      return;
    }
    received.append(buffer.data(), n);
  };
  // A megabyte may not fit in the socket buffers, so the sender needs its own thread; here it
  // could block with nobody reading.
  std::thread sender([&] { ::send(pair.client.Get(), burst.data(), burst.size(), MSG_NOSIGNAL); });
  while (received.size() < burst.size() && !::testing::Test::HasFailure()) receive_once();
  sender.join();
  // Each byte is there before the wait starts: the wait must still see it.
  for (const char byte : std::string("slow")) {
    ASSERT_EQ(1, ::send(pair.client.Get(), &byte, 1, 0));
    // The byte has already been sent, so a wait that holds out for a larger batch would run into
    // the 5 second limit and fail.
    ASSERT_EQ(Readiness::Data,
              pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, 5s));
    ASSERT_EQ(1u, pair.socket->ReceiveNow(buffer.data(), buffer.size()));
    received += buffer[0];
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not a megabyte of bytes.
  EXPECT_TRUE(received == burst + "slow") << "received " << received.size();
}

TEST(DataSocketTransferTest, WaitReadyTimesOutWhenNothingMoves) {
  DataPair pair;
  // Both connections are open and quiet, so nothing but the limit can end the wait.
  EXPECT_EQ(Readiness::TimedOut,
            pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, 50ms));
}

TEST(DataSocketTransferTest, WaitReadyWakesForTheControlConnection) {
  DataPair pair;
  ASSERT_EQ(6, ::send(pair.control.client.Get(), "ABOR\r\n", 6, 0));
  auto socket = pair.socket;
  // Ownership moves from the pair to a shared pointer, so the thread that waits can hold the
  // control connection beyond the end of the test.
  auto control = std::shared_ptr<TcpConnection>(std::move(pair.control.server));
  const auto woken = FinishesInTime(
      [socket, control] { return socket->WaitReady(DataDirection::Receive, *control, kLongWait); });
  ASSERT_TRUE(woken.has_value()) << "still waiting with a command on the control connection";
  EXPECT_EQ(Readiness::Control, *woken);
  // A line already read into the control connection's buffer counts without a wait.
  ASSERT_TRUE(control->FillBuffer());
  // FillBuffer has emptied the kernel's side, so polling the descriptor would no longer show the
  // line. WaitReady must look at the connection's own buffer before it waits.
  EXPECT_EQ(Readiness::Control, socket->WaitReady(DataDirection::Receive, *control, kLongWait));
}

// A peer that reads slowly takes a block in pieces: SendNow reports what it
// took, then kWouldBlock, and nothing is lost or sent twice.
TEST(DataSocketTransferTest, SendNowTakesWhatFitsAndLosesNothing) {
  DataPair pair;
  const std::string block = Pattern(16 * 1024 * 1024);
  std::string_view left = block;
  bool blocked = false;
  // Nobody reads yet, so the buffers on both sides fill up until SendNow refuses. This forces the
  // partial sends that a fast reader might never cause.
  while (!blocked) {
    const size_t n = pair.socket->SendNow(left);
    if (n == DataSocket::kWouldBlock) {
      blocked = true;
    } else {
      // A send of 0 bytes would make no progress and keep this loop running for ever.
      ASSERT_GT(n, 0u);
      left.remove_prefix(n);
    }
  }
  ASSERT_FALSE(left.empty()) << "a peer that reads nothing took 16 MB";
  std::string received;
  // The reader is told how many bytes to expect, because the connection stays open and no end of
  // stream would stop it.
  std::thread reader([&] { received = test::ReadAll(pair.client.Get(), block.size()); });
  while (!left.empty()) {
    const size_t n = pair.socket->SendNow(left);
    if (n == DataSocket::kWouldBlock) {
      ASSERT_EQ(Readiness::Data,
                pair.socket->WaitReady(DataDirection::Send, *pair.control.server, kLongWait));
    } else {
      // Advancing by exactly the reported count is what the test relies on: a wrong count would
      // leave a gap or a repeat in the received pattern.
      left.remove_prefix(n);
    }
  }
  reader.join();
  EXPECT_TRUE(received == block) << "received " << received.size() << " of " << block.size();
}

TEST(DataSocketTransferTest, SendFileNowSendsFromTheOffsetToTheEnd) {
  test_support::TempDir dir;
  const std::string content = Pattern(300 * 1024);
  test_support::WriteTextFile(dir.File("source"), content);
  const UniqueFd file(::open(dir.File("source").c_str(), O_RDONLY | O_CLOEXEC));
  DataPair pair;
  std::string received;
  std::thread reader([&] { received = test::ReadAll(pair.client.Get()); });
  // SendFileNow moves the offset itself, so the loop never touches it. Starting at 1000 of 307200
  // bytes, it must end at 307200 after sending 306200.
  int64_t offset = 1000;
  for (;;) {
    const size_t n = pair.socket->SendFileNow(file.Get(), &offset, 64 * 1024);
    // 0 means the end of the file here; a full socket is reported as kWouldBlock and only calls
    // for a wait.
    if (n == 0) break;
    if (n == DataSocket::kWouldBlock) {
      pair.socket->WaitReady(DataDirection::Send, *pair.control.server, kLongWait);
    }
  }
  EXPECT_EQ(static_cast<int64_t>(content.size()), offset);
  // The reader runs until the end of the stream, so the join below would never return without
  // this.
  pair.socket->Disconnect();
  reader.join();
  EXPECT_TRUE(received == content.substr(1000)) << "received " << received.size();
}

TEST(DataSocketTransferTest, ReceiveNowToFileWritesAtTheOffsetUntilEndOfStream) {
  test_support::TempDir dir;
  test_support::WriteTextFile(dir.File("target"), "HEAD:");
  const UniqueFd file(::open(dir.File("target").c_str(), O_WRONLY | O_CLOEXEC));
  // The extra 17 bytes keep the size from being a multiple of the 256 KB limit per call, so the
  // end of the upload does not fall on a full block.
  const std::string upload = Pattern(3 * 1024 * 1024 + 17);
  DataPair pair;
  std::thread writer([&] {
    ::send(pair.client.Get(), upload.data(), upload.size(), MSG_NOSIGNAL);
    // Closing the client marks the end of the upload; it is what makes ReceiveNowToFile return 0.
    pair.client.Reset();
  });
  // Starts behind the five bytes of "HEAD:", which must survive. The upload has 3145745 bytes, so
  // the offset ends at 3145750.
  int64_t offset = 5;
  for (;;) {
    const size_t n = pair.socket->ReceiveNowToFile(file.Get(), &offset, 256 * 1024);
    if (n == 0) break;
    if (n == DataSocket::kWouldBlock) {
      ASSERT_EQ(Readiness::Data,
                pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, kLongWait));
    }
  }
  writer.join();
  EXPECT_EQ(static_cast<int64_t>(5 + upload.size()), offset);
  EXPECT_TRUE(test_support::ReadTextFile(dir.File("target")) == "HEAD:" + upload);
}

TEST(DataSocketTransferTest, ReceiveNowToFileReportsAFileThatCannotBeWritten) {
  test_support::TempDir dir;
  test_support::WriteTextFile(dir.File("target"), "");
  // Opened for reading only, so the write fails with EBADF while the connection itself is in
  // order.
  const UniqueFd read_only(::open(dir.File("target").c_str(), O_RDONLY | O_CLOEXEC));
  DataPair pair;
  ASSERT_EQ(4, ::send(pair.client.Get(), "data", 4, 0));
  ASSERT_EQ(Readiness::Data,
            pair.socket->WaitReady(DataDirection::Receive, *pair.control.server, kLongWait));
  int64_t offset = 0;
  try {
    pair.socket->ReceiveNowToFile(read_only.Get(), &offset, 4096);
    FAIL() << "wrote into a read-only file";
  } catch (const SocketError& error) {
    FAIL() << "a file error reported as a socket error: " << error.what();
  } catch (const FileWriteError& error) {
    // Its own type, so that a transfer can tell a full disk from a lost peer.
    EXPECT_EQ(0, std::string(error.what()).rfind("cannot write: ", 0)) << error.what();
    EXPECT_EQ(EBADF, error.ErrorNumber());
    // EBADF is a write error but not a lack of space, so the two questions must get different
    // answers.
    EXPECT_FALSE(error.DiskFull());
  }
  // Nothing reached the file, so the offset must not have moved.
  EXPECT_EQ(0, offset);
}

// In a child process with SIGPIPE at its default action, as a program that
// never touched it: each way of sending on a connection that is gone must
// throw, not end the process.
TEST(DataSocketDeathTest, SendingOnABrokenConnectionThrowsInsteadOfRaisingSigpipe) {
  // In this style the child starts the test program afresh instead of going on from a fork, which
  // matters in a process that has already used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Break { PeerReset, Stop };
  for (const Break way : {Break::PeerReset, Break::Stop}) {
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(from_file ? "SendFileNow" : "SendNow") +
                   (way == Break::Stop ? " after a stop" : " after a reset"));
      // Runs once for each of the four combinations. The child exits with 0 only after two
      // ConnectionClosedErrors, with 1 if fewer came and with 2 if its file could not be written.
      // Death by SIGPIPE is not an exit with a code, so it fails the check as well.
      EXPECT_EXIT(
          {
            std::signal(SIGPIPE, SIG_DFL);
            // A file in memory: the child leaves nothing behind when it exits.
            const UniqueFd file(::memfd_create("source", MFD_CLOEXEC));
            const std::string content = Pattern(1024 * 1024);
            if (::write(file.Get(), content.data(), content.size()) < 0) std::_Exit(2);
            DataPair pair;
            if (way == Break::PeerReset) {
              test::CloseWithReset(pair.client);
            } else {
              pair.socket->Shutdown();
            }
            // Past the first error too: only a later send meets EPIPE after a reset.
            int errors = 0;
            for (int i = 0; i < 100 && errors < 2; ++i) {
              try {
                // Starts over in each round, so that there is always file content left to send; at
                // the end of the file no send would be attempted.
                int64_t offset = 0;
                if (from_file) {
                  pair.socket->SendFileNow(file.Get(), &offset, 64 * 1024);
                } else {
                  pair.socket->SendNow("after the end");
                }
              } catch (const ConnectionClosedError&) {
                ++errors;
              }
              // Gives a reset time to arrive, since sends made before it may still succeed. With
              // 100 rounds the loop ends after about a second.
              std::this_thread::sleep_for(10ms);
            }
            std::_Exit(errors == 2 ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace quillbox::net
