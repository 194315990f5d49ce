#include "ftp/data/data_transfer.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/control/command.h"
#include "ftp/control/ftp_session.h"
#include "ftp/tests/ftp_test_client.h"
#include "net/socket_error.h"
#include "net/tcp.h"
#include "net/telnet_line_reader.h"

namespace quillbox::ftp {
namespace {

using testing::ConnectTo;
using testing::FtpTestClient;
using namespace std::chrono_literals;

// Everything the peer sends until it closes the data connection.
std::string ReadToEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// One session over a real control connection on 127.0.0.1, with a passive
// data channel set up and a LIST command to run the transfer for.
class DataTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::TcpListener listener("127.0.0.1", 0, 1);
    client_ = std::make_unique<FtpTestClient>(listener.Port());
    session_ =
        std::make_unique<FtpSession>(std::make_unique<net::TcpConnection>(listener.Accept()));
    CreateDataChannel(*session_, true).BindPassive("127.0.0.1", 0, 0);
    handler_.command_ = "LIST";
    command_ = std::make_unique<Command>(handler_, *session_, "LIST", "");
  }

  uint16_t DataPort() const { return ChannelOf(*session_)->ListenPort(); }

  // A transfer of `lines`; the lines that must be answered at once are
  // recorded in immediate_ and, like ABOR or STAT, are not queued.
  std::unique_ptr<DataTransfer> ListingTransfer(std::vector<std::string> lines,
                                                std::vector<std::string> answered_at_once) {
    return std::make_unique<DataTransfer>(
        *command_,
        TransferPayload{FtpOperation::Retrieve, nullptr,
                        std::make_unique<LineList>(std::move(lines)), "/"},
        [this, answered_at_once](const std::string& line) {
          for (const std::string& word : answered_at_once) {
            if (line == word) {
              immediate_.push_back(line);
              // As the server's ABOR does: the channel stops.
              if (immediate_abort_ && line == "ABOR") KillDataChannel(*session_);
              return true;
            }
          }
          return false;
        });
  }

  std::vector<std::string> HeldLines() {
    std::vector<std::string> lines;
    for (std::string line; session_->TakeHeldLine(&line);) lines.push_back(line);
    return lines;
  }

  CommandHandler handler_;
  std::unique_ptr<FtpTestClient> client_;
  std::unique_ptr<FtpSession> session_;
  std::unique_ptr<Command> command_;
  std::vector<std::string> immediate_;
  bool immediate_abort_ = false;
};

TEST_F(DataTransferTest, LinesSentDuringTheTransferWaitForItsEndInOrder) {
  // Sent before the data connection opens, so that every one of them is
  // waiting when the transfer looks at the control connection.
  client_->SendRaw("NOOP\r\nSTAT\r\nPWD\r\n\r\nTYPE I\r\n");
  UniqueFd data = ConnectTo(DataPort());
  auto transfer = ListingTransfer(std::vector<std::string>(100, "entry"), {"STAT"});

  transfer->Run(1s, 5s, [] {});

  EXPECT_EQ((std::vector<std::string>{"NOOP", "PWD", "TYPE I"}), HeldLines());
  EXPECT_EQ(std::vector<std::string>{"STAT"}, immediate_);
  EXPECT_EQ("226 Closing data connection.", client_->ReadLine());
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "entry\r\n";
  EXPECT_EQ(expected, ReadToEnd(data.Get()));
  // Released before the queued lines run: one of them may set up a new channel.
  EXPECT_EQ(nullptr, session_->DataChannel());
}

TEST_F(DataTransferTest, AnOverlongLineDuringTheTransferIsRefusedAndNotQueued) {
  client_->SendRaw(std::string(net::TelnetLineReader::kMaxLineLength + 10, 'x') + "\r\nNOOP\r\n");
  UniqueFd data = ConnectTo(DataPort());
  auto transfer = ListingTransfer(std::vector<std::string>(100, "entry"), {});

  transfer->Run(1s, 5s, [] {});

  EXPECT_EQ(std::vector<std::string>{"NOOP"}, HeldLines());
  EXPECT_EQ("500 Command line too long.", client_->ReadLine());
  EXPECT_EQ("226 Closing data connection.", client_->ReadLine());
}

TEST_F(DataTransferTest, AClientThatSendsMoreThanTheSessionHoldsLosesItsConnection) {
  // The client never reads the listing, so the transfer waits while the lines pile up.
  UniqueFd data = ConnectTo(DataPort());
  const std::string long_line(60 * 1024, 'n');
  std::string flood;
  for (int i = 0; i < 10; ++i) flood += "NOOP " + long_line + "\r\n";
  std::jthread sender([&] {
    try {
      client_->SendRaw(flood);
    } catch (const std::exception&) {
      // The server hung up mid-flood, as it should.
    }
  });
  auto transfer = ListingTransfer(std::vector<std::string>(1'000'000, "entry"), {});

  EXPECT_THROW(transfer->Run(5s, 5s, [] {}), net::ConnectionClosedError);
  EXPECT_EQ("421 Too many commands during a transfer, closing control connection.",
            client_->ReadLine());
  EXPECT_FALSE(session_->Connected());
  EXPECT_LE(HeldLines().size(), FtpSession::kMaxHeldLines);
}

TEST_F(DataTransferTest, AClientThatNeverConnectsGetsTheErrorReplyAndItsLinesWait) {
  client_->SendRaw("NOOP\r\n");
  auto transfer = ListingTransfer({"entry"}, {});

  bool preliminary_sent = false;
  transfer->Run(50ms, 5s, [&] { preliminary_sent = true; });
  EXPECT_FALSE(preliminary_sent) << "a passive transfer starts once its connection is taken";
  EXPECT_EQ(std::vector<std::string>{"NOOP"}, HeldLines());
  EXPECT_EQ("425 Can't open data connection.", client_->ReadLine());
  EXPECT_EQ(nullptr, session_->DataChannel());
  EXPECT_TRUE(session_->Connected());
}

TEST_F(DataTransferTest, AbortEndsTheWaitForTheDataConnectionAtOnce) {
  client_->SendRaw("ABOR\r\n");
  auto transfer = ListingTransfer({"entry"}, {"ABOR"});
  immediate_abort_ = true;

  transfer->Run(30s, 5s, [] {});
  EXPECT_EQ(std::vector<std::string>{"ABOR"}, immediate_);
  EXPECT_EQ("425 Can't open data connection.", client_->ReadLine());
  EXPECT_EQ(nullptr, session_->DataChannel());
}

TEST_F(DataTransferTest, ADataConnectionOnWhichNothingMovesEndsTheTransfer) {
  // The client connects and never reads the listing; STAT lines on the
  // control connection do not count as progress.
  UniqueFd data = ConnectTo(DataPort());
  client_->SendRaw("STAT\r\n");
  auto transfer = ListingTransfer(std::vector<std::string>(1'000'000, "entry"), {"STAT"});

  transfer->Run(1s, 300ms, [] {});
  EXPECT_EQ(std::vector<std::string>{"STAT"}, immediate_);
  EXPECT_EQ("426 Data connection closed abnormally.", client_->ReadLine());
  EXPECT_TRUE(session_->Connected());
}

TEST_F(DataTransferTest, AControlConnectionClosedDuringTheTransferEndsItWithoutAReply) {
  UniqueFd data = ConnectTo(DataPort());
  // The client hangs up once the listing has begun to arrive, then reads no
  // more, so the transfer is left waiting on a full data connection.
  std::jthread client([this, &data] {
    char buffer[64];
    ::recv(data.Get(), buffer, sizeof buffer, MSG_WAITALL);
    client_->Close();
  });
  auto transfer = ListingTransfer(std::vector<std::string>(1'000'000, "entry"), {});

  EXPECT_THROW(transfer->Run(5s, 5s, [] {}), net::ConnectionClosedError);
  EXPECT_EQ(nullptr, session_->DataChannel());
}

}  // namespace
}  // namespace quillbox::ftp
