#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ftp/control/ftp_server.h"
#include "ftp/data/stream.h"
#include "ftp/listing/list_output.h"
#include "ftp/tests/ftp_test_client.h"
#include "ftp/tests/scripted_events.h"

namespace quillbox::ftp {
namespace {

using testing::ConnectTo;
using testing::FtpTestClient;
using testing::OpenDescriptors;
using testing::TestServer;

// The port of a 229 reply.
uint16_t EpsvPort(const std::string& reply) {
  std::smatch match;
  if (!std::regex_search(reply, match, std::regex(R"(\(\|\|\|(\d+)\|\))"))) return 0;
  return static_cast<uint16_t>(std::stoi(match[1]));
}

// The port of a 229 or 227 reply.
uint16_t PassivePort(const std::string& reply) {
  if (reply.rfind("229", 0) == 0) return EpsvPort(reply);
  std::smatch match;
  if (!std::regex_search(reply, match, std::regex(R"((\d+),(\d+)\))"))) return 0;
  return static_cast<uint16_t>(std::stoi(match[1]) * 256 + std::stoi(match[2]));
}

// A server whose downloads serve `content_` from memory, with a short wait for
// passive peers unless a test sets another.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.options.greeting_ = "ZUNDAQuillbox ready.";
    server_.options.data_connection_timeout_ = std::chrono::milliseconds(300);
    server_.events.check_login = [](FtpSession&, const std::string&, const std::string&) {
      return true;
    };
    server_.events.retrieve_file = [this](FtpSession&,
                                          const std::string&) -> std::unique_ptr<Stream> {
      auto memory = std::make_unique<MemoryStream>();
      memory->Write(content_.data(), content_.size());
      return memory;
    };
  }

  void Start() {
    server_.Start();
    port_ = server_->BoundPort();
  }

  std::unique_ptr<FtpTestClient> LoggedIn() {
    auto client = std::make_unique<FtpTestClient>(port_);
    EXPECT_EQ("220 ZUNDAQuillbox ready.", client->ReadLine());
    client->Command("USER alice");
    EXPECT_EQ("230 User logged in, proceed.", client->Command("PASS x"));
    return client;
  }

  TestServer server_;
  uint16_t port_ = 0;
  std::string content_ = "hello";
};

TEST_F(TransferTest, EveryTransferWithoutAUsableDataPortIsRefusedWith425) {
  Start();
  auto client = LoggedIn();
  // Without any data port, and after a PORT that was refused: in both cases no
  // transfer starts, whatever event the command would raise.
  const char* setups[] = {nullptr, "PORT 127,0,0,1,0,21"};
  const char* commands[] = {"RETR a", "STOR a", "STOU", "APPE a", "LIST", "NLST", "MLSD"};
  for (const char* setup : setups) {
    if (setup != nullptr) {
      client->Send(setup);
      EXPECT_EQ(504, client->ReadReply().code);
    }
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(setup ? setup : "no data port") + ", " + command);
      EXPECT_EQ("425 Can't open data connection.", client->Command(command));
    }
  }
  EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
}

TEST_F(TransferTest, APassivePeerThatNeverConnectsEndsTheTransferNotTheSession) {
  const size_t descriptors = OpenDescriptors();
  Start();
  auto client = LoggedIn();
  for (const char* setup : {"EPSV", "PASV", "SPSV"}) {
    SCOPED_TRACE(setup);
    client->Send(setup);
    EXPECT_EQ(2, client->ReadReply().code / 100);
    // A passive transfer starts once its connection is there: none came.
    EXPECT_EQ("425 Can't open data connection.", client->Command("RETR file"));
    EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
    EXPECT_EQ("425 Can't open data connection.", client->Command("RETR file"));
  }
  // The session still transfers.
  const uint16_t port = EpsvPort(client->Command("EPSV"));
  client->Send("RETR file");
  UniqueFd data = ConnectTo(port);
  EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
  char buffer[16];
  EXPECT_EQ(5, ::recv(data.Get(), buffer, sizeof buffer, MSG_WAITALL));
  EXPECT_EQ("226 Closing data connection.", client->ReadLine());
  client->Command("QUIT");
  client.reset();
  data.Reset();
  server_->SetActive(false);
  EXPECT_EQ(descriptors, OpenDescriptors());
}

// Any local process shares the client's address; one of the client's own
// user is no stranger, and takes the data connection when it comes first.
TEST_F(TransferTest, AConnectionOfTheClientsOwnUserCarriesThePassiveTransfer) {
  Start();
  auto client = LoggedIn();
  const uint16_t port = EpsvPort(client->Command("EPSV"));
  UniqueFd first = ConnectTo(port);
  client->Send("RETR file");
  EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
  char buffer[16];
  EXPECT_EQ(5, ::recv(first.Get(), buffer, sizeof buffer, MSG_WAITALL));
  EXPECT_EQ("226 Closing data connection.", client->ReadLine());
}

// A stop must not wait for a peer that will never come, nor for one that
// stopped reading. It used to close every connection without a word; clients
// took it for a network failure. Each hears 421 now, after the 426 of a
// transfer it had running.
TEST_F(TransferTest, AStopEndsTransfersThatWait) {
  server_.options.data_connection_timeout_ = std::chrono::minutes(10);
  content_.assign(64 * 1024 * 1024, 'x');
  const size_t descriptors = OpenDescriptors();
  Start();
  auto waiting = LoggedIn();
  EpsvPort(waiting->Command("EPSV"));
  waiting->Send("RETR file");

  auto stalled = LoggedIn();
  const uint16_t port = EpsvPort(stalled->Command("EPSV"));
  UniqueFd data = ConnectTo(port);  // and never read
  stalled->Send("RETR file");
  EXPECT_EQ("150 File status okay; about to open data connection.", stalled->ReadLine());

  auto idle = LoggedIn();
  auto anonymous = std::make_unique<FtpTestClient>(port_);
  EXPECT_EQ("220 ZUNDAQuillbox ready.", anonymous->ReadLine());
  anonymous->SendRaw("USER half-a-li");  // in the middle of a line

  auto stop = std::async(std::launch::async, [this] { server_->SetActive(false); });
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ("425 Can't open data connection.", waiting->ReadLine());
  EXPECT_EQ("426 Data connection closed abnormally.", stalled->ReadLine());
  for (FtpTestClient* client : {waiting.get(), stalled.get(), idle.get(), anonymous.get()}) {
    EXPECT_EQ("421 Service not available, closing control connection.", client->ReadLine());
    EXPECT_TRUE(client->WaitClosed());
  }
  waiting.reset();
  stalled.reset();
  idle.reset();
  anonymous.reset();
  data.Reset();
  EXPECT_EQ(descriptors, OpenDescriptors());
}

// The view of the connections: who is connected, what each runs, how far a
// transfer has come; and the end of one chosen connection, which hears what a
// stop would tell it while the others go on.
TEST_F(TransferTest, ConnectionsShowWhatEachDoesAndOneCanBeEnded) {
  content_.assign(64 * 1024 * 1024, 'x');
  Start();
  auto anonymous = std::make_unique<FtpTestClient>(port_);
  EXPECT_EQ("220 ZUNDAQuillbox ready.", anonymous->ReadLine());
  auto stalled = LoggedIn();
  const uint16_t port = EpsvPort(stalled->Command("EPSV"));
  UniqueFd data = ConnectTo(port);  // and never read
  stalled->Send("RETR big.bin");
  EXPECT_EQ("150 File status okay; about to open data connection.", stalled->ReadLine());
  std::vector<ConnectionInfo> connections;
  for (int i = 0; i < 500; ++i) {
    connections = server_->Connections();
    if (connections.size() == 2 && connections[1].bytes_moved > 0) break;
    ::usleep(10000);
  }
  ASSERT_EQ(2u, connections.size());
  EXPECT_LT(connections[0].id, connections[1].id);
  EXPECT_EQ("", connections[0].user);
  EXPECT_EQ("", connections[0].command);
  EXPECT_EQ(anonymous->LocalPort(), connections[0].client_port);
  EXPECT_EQ("alice", connections[1].user);
  EXPECT_EQ("RETR big.bin", connections[1].command);
  EXPECT_EQ("/big.bin", connections[1].file);
  EXPECT_GT(connections[1].bytes_moved, 0);

  EXPECT_TRUE(server_->Disconnect(connections[1].id));
  EXPECT_EQ("426 Data connection closed abnormally.", stalled->ReadLine());
  EXPECT_EQ("421 Service not available, closing control connection.", stalled->ReadLine());
  EXPECT_TRUE(stalled->WaitClosed());
  for (int i = 0; i < 500 && server_->Connections().size() > 1; ++i) ::usleep(10000);
  ASSERT_EQ(1u, server_->Connections().size());
  EXPECT_EQ(connections[0].id, server_->Connections().front().id);
  EXPECT_FALSE(server_->Disconnect(connections[1].id));
  EXPECT_EQ("200 NOOP Command successful.", anonymous->Command("NOOP"));
}

// A line still being typed during a transfer used to stop the transfer until
// the line was finished; the client, waiting for its data, never finished it.
TEST_F(TransferTest, APartialLineDoesNotStallTheTransfer) {
  content_.assign(8 * 1024 * 1024, 'y');
  Start();
  auto client = LoggedIn();
  const uint16_t port = EpsvPort(client->Command("EPSV"));
  client->Send("RETR file");
  UniqueFd data = ConnectTo(port);
  EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
  client->SendRaw("NO");
  std::string received(content_.size(), '\0');
  EXPECT_EQ(static_cast<ssize_t>(received.size()),
            ::recv(data.Get(), received.data(), received.size(), MSG_WAITALL));
  EXPECT_EQ("226 Closing data connection.", client->ReadLine());
  client->SendRaw("OP\r\n");
  EXPECT_EQ("200 NOOP Command successful.", client->ReadLine());
}

// A client that hangs up while its passive data connection is awaited used to
// hold its thread for the whole wait.
TEST_F(TransferTest, AClientHangingUpEndsTheWaitForItsDataConnection) {
  server_.options.data_connection_timeout_ = std::chrono::minutes(10);
  Start();
  auto client = LoggedIn();
  EpsvPort(client->Command("EPSV"));
  client->Send("RETR file");
  client.reset();
  for (int i = 0; i < 500 && server_->SessionCount() > 0; ++i) ::usleep(10000);
  EXPECT_EQ(0u, server_->SessionCount());
}

// A file name holding CR LF must not end a reply line on the control connection.
TEST_F(TransferTest, NamesCannotForgeReplyLines) {
  server_.events.list_directory = [](FtpSession&, const std::string&, ListOutput& listing,
                                     FtpEvents::Listing) {
    listing.Add(DirItemType::File, "evil\r\n230 forged", 0,
                std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3));
  };
  Start();
  auto client = LoggedIn();
  for (const char* command : {"STAT /", "MLST evil"}) {
    SCOPED_TRACE(command);
    client->Send(command);
    for (const std::string& line : client->ReadReply().lines) {
      EXPECT_EQ(std::string::npos, line.find("\r")) << line;
      EXPECT_NE(0u, line.rfind("230", 0)) << line;
    }
  }
}

// Each transfer here is started by lines held during the one before it. Run
// from inside the transfer that held them, the chain nested one call deeper per
// transfer until the connection thread's stack ran out and took the process down.
TEST_F(TransferTest, TransfersStartedByHeldLinesDoNotNest) {
#ifdef QB_SANITIZED
  // Enough to check the held lines' path under the sanitizer; the depth that
  // used to crash is reached in the plain build.
  constexpr int kChained = 1000;
#else
  constexpr int kChained = 20000;
#endif
  server_.options.data_connection_timeout_ = std::chrono::seconds(5);
  // The resets below may reach a data connection before the server takes it;
  // the owner check would hold each such one back for a while.
  server_.options.security_options_.require_pasv_from_same_ip_ = false;
  server_.events.store_file = [](FtpSession&, const std::string&, bool) -> std::unique_ptr<Stream> {
    return std::make_unique<MemoryStream>();
  };
  Start();
  auto client = LoggedIn();
  client->Send("EPSV");
  const uint16_t first_port = EpsvPort(client->ReadLine());
  client->Send("STOR f");
  UniqueFd data = ConnectTo(first_port);
  ASSERT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
  for (int i = 0; i < kChained; ++i) {
    // STAT is answered while the upload runs, so the lines before it are held by then.
    client->SendRaw("EPSV\r\nSTOR f\r\nSTAT\r\n");
    ASSERT_EQ(2, client->ReadReply().code / 100) << i;
    // A reset rather than a close leaves no TIME_WAIT behind on either side.
    struct linger hard {
      1, 0
    };
    ::setsockopt(data.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    data.Reset();
    const int end = client->ReadReply().code;
    ASSERT_TRUE(end == 226 || end == 426) << i << ": " << end;
    const uint16_t port = EpsvPort(client->ReadLine());
    ASSERT_NE(0, port) << i;
    data = ConnectTo(port);
    ASSERT_EQ("150 File status okay; about to open data connection.", client->ReadLine()) << i;
  }
  data.Reset();
  EXPECT_EQ(2, client->ReadReply().code / 100);
}

// A restart offset past the end of the file made the upload leave a hole of
// that size in front of its bytes: a REST of 2 GB made a 2 GB sparse file.
TEST_F(TransferTest, AStoreRestartedPastTheEndOfTheFileIsRefused) {
  MemoryStream* stored = nullptr;
  server_.events.store_file = [&stored](FtpSession&, const std::string&,
                                        bool) -> std::unique_ptr<Stream> {
    auto memory = std::make_unique<MemoryStream>();
    memory->Write("0123456789", 10);
    stored = memory.get();
    return memory;
  };
  Start();
  auto client = LoggedIn();
  struct Case {
    const char* rest;
    const char* reply;
  };
  const Case cases[] = {
      {"REST 11", "554 Requested action not taken: invalid REST parameter."},
      {"REST 2147483647", "554 Requested action not taken: invalid REST parameter."},
      {"REST 10", "150 File status okay; about to open data connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const uint16_t port = EpsvPort(client->Command("EPSV"));
    EXPECT_EQ("350 Requested file action pending further information.", client->Command(c.rest));
    UniqueFd data = ConnectTo(port);
    client->Send("STOR file");
    const std::string reply = client->ReadLine();
    EXPECT_EQ(c.reply, reply);
    if (reply.rfind("150", 0) == 0) {
      data.Reset();
      EXPECT_EQ("226 Closing data connection.", client->ReadLine());
    }
    // The offset is used up either way.
    client->Send("STOR file");
    EXPECT_EQ("425 Can't open data connection.", client->ReadLine());
  }
  EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
}

// A file on a full disk: every write fails with ENOSPC. Its descriptor is
// hidden, so that the upload goes through Write (the kernel will not splice
// into /dev/full).
class FullDiskStream : public FileStream {
 public:
  FullDiskStream()
      : FileStream(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/upload.bin") {}
  int Fd() const noexcept override { return -1; }
};

// A full disk during an upload was answered like a broken connection (426);
// the client must learn that retrying will not help until space is freed.
TEST_F(TransferTest, AFullDiskEndsTheUploadWith452) {
  server_.events.store_file = [](FtpSession&, const std::string&, bool) -> std::unique_ptr<Stream> {
    return std::make_unique<FullDiskStream>();
  };
  server_.options.has_compressor_ = true;
  Start();
  auto client = LoggedIn();
  for (const char* mode : {"MODE S", "MODE Z"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(200, std::stoi(client->Command(mode)));
    const uint16_t port = EpsvPort(client->Command("EPSV"));
    client->Send("STOR upload.bin");
    UniqueFd data = ConnectTo(port);
    EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
    // Compressed or not, some bytes that must be written.
    const std::string bytes = std::string(mode) == "MODE Z"
                                  ? std::string("\x78\x01\x4b\x04\x00\x00\x62\x00\x62", 9)
                                  : std::string(4096, 'x');
    ::send(data.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(data.Get(), SHUT_WR);
    EXPECT_EQ("452 Requested action not taken. Insufficient storage space in system.",
              client->ReadLine());
  }
  EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
}

// ABOR during a transfer was answered before the transfer's own 426, so a
// client reading "the transfer's reply, then ABOR's" (ftplib's abort() and
// voidresp()) took the 426 for the ABOR's answer and fell out of step.
TEST_F(TransferTest, AbortAnswersTheTransferFirstAndThenItself) {
  content_.assign(64 * 1024 * 1024, 'x');
  server_.options.data_connection_timeout_ = std::chrono::minutes(10);
  server_.events.store_file = [](FtpSession&, const std::string&, bool) -> std::unique_ptr<Stream> {
    return std::make_unique<MemoryStream>();
  };
  Start();
  auto client = LoggedIn();
  struct Case {
    const char* name;
    const char* command;
    bool connect;
  };
  const Case cases[] = {{"download flowing", "RETR file", true},
                        {"upload flowing", "STOR file", true},
                        {"download waiting for its peer", "RETR file", false},
                        {"upload waiting for its peer", "STOR file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = EpsvPort(client->Command("EPSV"));
    UniqueFd data;
    if (c.connect) data = ConnectTo(port);
    client->Send(c.command);
    if (c.connect) {
      EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
      char buffer[4096];
      if (std::string(c.command).rfind("RETR", 0) == 0) {
        EXPECT_EQ(static_cast<ssize_t>(sizeof buffer),
                  ::recv(data.Get(), buffer, sizeof buffer, MSG_WAITALL));
      } else {
        EXPECT_EQ(static_cast<ssize_t>(sizeof buffer),
                  ::send(data.Get(), buffer, sizeof buffer, 0));
      }
    }
    client->Send("ABOR");
    EXPECT_EQ("426 Data connection closed abnormally.", client->ReadLine());
    EXPECT_EQ("226 Closing data connection.", client->ReadLine());
    EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
  }
  EXPECT_EQ("226 ABOR Command successful.", client->Command("ABOR"));
}

// The content of a file that the test and the server's connection thread share.
class SharedFile {
 public:
  void Set(std::string content) {
    std::scoped_lock lock(mutex_);
    content_ = std::move(content);
  }
  std::string Get() {
    std::scoped_lock lock(mutex_);
    return content_;
  }

 private:
  std::mutex mutex_;
  std::string content_;
};

// An upload target that leaves its bytes in the shared file when the transfer
// lets it go, as a file on disk would keep them.
class FileInMemory : public MemoryStream {
 public:
  explicit FileInMemory(SharedFile& file) : file_(file) { Data() = file.Get(); }
  ~FileInMemory() override { file_.Set(Data()); }

 private:
  SharedFile& file_;
};

// A restart marker outlived the commands that came after REST: a later RETR
// started at the old offset, and a later STOR kept the head of the old file
// ("abcdNEW"). Whatever comes between them, even a command that leaves the
// data port as it was, the transfer after it starts at the beginning.
TEST_F(TransferTest, ARestartMarkerServesOnlyTheCommandRightAfterRest) {
  content_ = "abcdefgh";
  SharedFile file;
  server_.events.retrieve_file = [this](FtpSession&,
                                        const std::string& name) -> std::unique_ptr<Stream> {
    if (name == "/missing") throw std::runtime_error("File not found.");
    auto memory = std::make_unique<MemoryStream>();
    memory->Data() = content_;
    return memory;
  };
  server_.events.store_file = [&file](FtpSession&, const std::string&,
                                      bool) -> std::unique_ptr<Stream> {
    return std::make_unique<FileInMemory>(file);
  };
  Start();
  auto client = LoggedIn();
  // The transfer on the data port `port`: what a download brought, or what an
  // upload of `upload` left in the file.
  const auto transfer = [&](uint16_t port, const std::string& line, const std::string& upload) {
    client->Send(line);
    UniqueFd data = ConnectTo(port);
    EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
    std::string received;
    if (line.rfind("RETR", 0) == 0) {
      char buffer[64];
      for (ssize_t n; (n = ::recv(data.Get(), buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
      }
    } else {
      ::send(data.Get(), upload.data(), upload.size(), MSG_NOSIGNAL);
    }
    data.Reset();
    EXPECT_EQ("226 Closing data connection.", client->ReadLine());
    return line.rfind("RETR", 0) == 0 ? received : file.Get();
  };

  // Right after REST, the marker is used once.
  uint16_t port = EpsvPort(client->Command("EPSV"));
  EXPECT_EQ(350, std::stoi(client->Command("REST 4")));
  EXPECT_EQ("efgh", transfer(port, "RETR file", ""));
  port = EpsvPort(client->Command("EPSV"));
  file.Set("abcdefgh");
  EXPECT_EQ(350, std::stoi(client->Command("REST 4")));
  EXPECT_EQ("abcdNEW", transfer(port, "STOR file", "NEW"));

  // What the command between REST and the transfer does with the data port.
  enum class Port { Untouched, Replaced, UsedUp };
  struct Case {
    const char* between;
    Port port;
    bool transfers;  // it runs a transfer of its own on the port
  };
  const Case cases[] = {
      {"NOOP", Port::Untouched, false},      {"TYPE I", Port::Untouched, false},
      {"MODE S", Port::Untouched, false},    {"ALLO 100", Port::Untouched, false},
      {"PWD", Port::Untouched, false},       {"CWD /", Port::Untouched, false},
      {"SITE HELP", Port::Untouched, false}, {"STAT", Port::Untouched, false},
      {"FROB", Port::Untouched, false},      {"EPSV", Port::Replaced, false},
      {"PASV", Port::Replaced, false},       {"ABOR", Port::UsedUp, false},
      {"RETR missing", Port::UsedUp, false}, {"APPE file", Port::UsedUp, true},
      {"RETR file", Port::UsedUp, true},     {"STOR file", Port::UsedUp, true},
      {"LIST", Port::UsedUp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    for (const char* transfer_line : {"RETR file", "STOR file"}) {
      SCOPED_TRACE(transfer_line);
      file.Set("abcdefgh");
      port = EpsvPort(client->Command("EPSV"));
      EXPECT_EQ(350, std::stoi(client->Command("REST 4")));
      client->Send(c.between);
      if (c.transfers) {
        UniqueFd data = ConnectTo(port);
        EXPECT_EQ(1, client->ReadReply().code / 100);
        data.Reset();
      }
      const FtpTestClient::Reply reply = client->ReadReply();
      if (c.port == Port::Replaced) port = PassivePort(reply.lines.back());
      if (c.port == Port::UsedUp) port = EpsvPort(client->Command("EPSV"));
      const bool download = std::string(transfer_line) == "RETR file";
      EXPECT_EQ(download ? "abcdefgh" : "NEW", transfer(port, transfer_line, "NEW"));
    }
  }

  // A line too long to read comes between REST and the transfer all the same.
  port = EpsvPort(client->Command("EPSV"));
  EXPECT_EQ(350, std::stoi(client->Command("REST 4")));
  EXPECT_EQ("500 Command line too long.", client->Command(std::string(70000, 'x')));
  EXPECT_EQ("abcdefgh", transfer(port, "RETR file", ""));
}

// REST took any text, stored 0 for what was no number and answered 350, so the
// client believed its transfer would resume.
TEST_F(TransferTest, RestTakesOnlyAByteOffset) {
  content_ = "abcdefgh";
  Start();
  auto client = LoggedIn();
  struct Case {
    const char* line;
    int code;
    const char* received;  // by the RETR right after it
  };
  const Case cases[] = {
      {"REST 4", 350, "efgh"},
      {"REST 0", 350, "abcdefgh"},
      {"REST  \t4 ", 350, "efgh"},
      {"REST 0004", 350, "efgh"},
      {"REST 8", 350, ""},
      {"REST 9223372036854775807", 350, ""},
      {"REST abc", 501, "abcdefgh"},
      {"REST -5", 501, "abcdefgh"},
      {"REST -0", 501, "abcdefgh"},
      {"REST +5", 501, "abcdefgh"},
      {"REST 1e3", 501, "abcdefgh"},
      {"REST 0x10", 501, "abcdefgh"},
      {"REST 5 6", 501, "abcdefgh"},
      {"REST 4.5", 501, "abcdefgh"},
      {"REST 9223372036854775808", 501, "abcdefgh"},
      {"REST 99999999999999999999999999", 501, "abcdefgh"},
      {"REST", 501, "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const uint16_t port = EpsvPort(client->Command("EPSV"));
    // A refused REST also ends the marker an earlier one set.
    EXPECT_EQ(350, std::stoi(client->Command("REST 2")));
    const std::string reply = client->Command(c.line);
    EXPECT_EQ(c.code, std::stoi(reply)) << reply;
    client->Send("RETR file");
    UniqueFd data = ConnectTo(port);
    EXPECT_EQ("150 File status okay; about to open data connection.", client->ReadLine());
    std::string received;
    char buffer[64];
    for (ssize_t n; (n = ::recv(data.Get(), buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(c.received, received);
    EXPECT_EQ("226 Closing data connection.", client->ReadLine());
  }
}

}  // namespace
}  // namespace quillbox::ftp
