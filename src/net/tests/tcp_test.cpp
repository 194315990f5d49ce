/*
 * Runs a TCP listener and connection against real sockets, checking how blocking calls end, what
 * errors come out and whether bytes survive. Where a call could hang, a second thread ends it
 * after a short delay while FinishesInTime runs it, so a failure shows as an empty optional and
 * not as a stuck test. Those tests hold their objects by shared_ptr, copied into each lambda, so a
 * call that is still blocked keeps what it uses alive.
 */
#include "net/tcp.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket_error.h"
#include "net/tests/test_peer.h"

namespace quillbox::net {
namespace {

using test::ConnectClient;
using test::FinishesInTime;
using test::MakeControlPair;

TEST(TcpListenerTest, StopWakesABlockedAccept) {
  auto listener = std::make_shared<TcpListener>("127.0.0.1", 0, 4);
  std::thread stopper([listener] {
    // The pause lets Accept block first; a Stop that ran earlier would not show that it wakes a
    // waiting thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener->Stop();
  });
  const auto accepted = FinishesInTime([listener] { return listener->Accept().Valid(); });
  stopper.join();
  ASSERT_TRUE(accepted.has_value()) << "Accept still blocked after Stop";
  EXPECT_FALSE(*accepted);
}

TEST(TcpListenerTest, BindingATakenPortThrowsTheBindText) {
  const TcpListener first("127.0.0.1", 0, 1);
  try {
    // Port 0 let the system choose for the first listener, so its Port() is known to be taken
    // while it lives.
    const TcpListener second("127.0.0.1", first.Port(), 1);
    FAIL() << "a second listener bound port " << first.Port();
  } catch (const SocketError& error) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", error.what());
  }
}

TEST(TcpConnectionTest, EndOfStreamReadsAsClosedAfterTheLastByte) {
  test::ControlPair pair = MakeControlPair();
  ASSERT_EQ(3, ::send(pair.client.Get(), "abc", 3, 0));
  pair.client.Reset();
  std::string received;
  // Bytes sent before the close arrive ahead of the end of stream, so FillBuffer must succeed for
  // "abc" before it returns false.
  while (pair.server->FillBuffer()) {
    while (pair.server->Buffered() > 0) received += static_cast<char>(pair.server->TakeByte());
  }
  EXPECT_EQ("abc", received);
  EXPECT_FALSE(pair.server->Connected());
  EXPECT_THROW(pair.server->Write("late"), ConnectionClosedError);
}

TEST(TcpConnectionTest, WaitForInputTimesOutThenSeesInput) {
  test::ControlPair pair = MakeControlPair();
  EXPECT_FALSE(pair.server->WaitForInput(50));
  ASSERT_EQ(1, ::send(pair.client.Get(), "x", 1, 0));
  EXPECT_TRUE(pair.server->WaitForInput(5000));
}

// A write larger than the socket buffers is taken in several pieces; every
// byte must arrive once, in order.
TEST(TcpConnectionTest, WriteDeliversALargeBlockWhole) {
  test::ControlPair pair = MakeControlPair();
  const int small = 4096;
  ::setsockopt(pair.server->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string block(1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, which no power of two is a multiple of, so a lost or
  // doubled 4096-byte piece shifts it and shows.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  // Reading must run alongside Write, which could otherwise wait forever on full buffers.
  std::thread reader([&] { received = test::ReadAll(pair.client.Get(), block.size()); });
  pair.server->Write(block);
  reader.join();
  EXPECT_TRUE(received == block) << "received " << received.size() << " of " << block.size();
}

TEST(TcpConnectionTest, DisconnectFromAnotherThreadWakesABlockedRead) {
  auto pair = std::make_shared<test::ControlPair>(MakeControlPair());
  std::thread stopper([pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair->server->Disconnect();
  });
  const auto filled = FinishesInTime([pair] { return pair->server->FillBuffer(); });
  stopper.join();
  ASSERT_TRUE(filled.has_value()) << "FillBuffer still blocked after Disconnect";
  EXPECT_FALSE(*filled);
}

// In a child process with SIGPIPE at its default action, as a program that
// never touched it: the write must throw, not end the process.
TEST(TcpConnectionDeathTest, WriteAfterPeerResetThrowsInsteadOfRaisingSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        test::ControlPair pair = MakeControlPair();
        test::CloseWithReset(pair.client);
        try {
          // The reset may take a moment to be noticed, so writes go on for about a second. Only
          // the catch exits with 0; running out of tries exits with 1, and a SIGPIPE death is no
          // exit code at all.
          for (int i = 0; i < 100; ++i) {
            pair.server->Write("after the reset\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        } catch (const ConnectionClosedError&) {
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillbox::net
