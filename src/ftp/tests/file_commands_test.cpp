/*
 * Sends file commands over a control connection to a running test server and checks the replies
 * and what the event handlers were given. The handlers run on a server thread, append to events_
 * under the mutex and throw refusal_ when it is not empty. A test sets refusal_ before sending a
 * command and looks at the last event after the reply has come, which keeps the two threads in
 * step. The test of replies before login starts its own server, since the fixture logs in.
 */
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/control/ftp_server.h"
#include "ftp/listing/list_output.h"
#include "ftp/tests/ftp_test_client.h"
#include "ftp/tests/scripted_events.h"

namespace quillbox::ftp {
namespace {

using testing::FtpTestClient;
using testing::ScriptedEvents;
using testing::TestServer;

// A logged-in session whose file events record what they are handed and
// refuse with the test's chosen error.
class FileCommandsTest : public ::testing::Test {
 protected:
  // The handlers are in place before Start. Those that can refuse record the call before they
  // throw, so that a refused call is still seen.
  void SetUp() override {
    ScriptedEvents& events = server_.events;
    events.check_login = [](FtpSession&, const std::string&, const std::string&) { return true; };
    events.change_directory = [this](FtpSession&, const std::string& dir) {
      Record("cd " + dir);
      if (!refusal_.empty()) throw std::runtime_error(refusal_);
    };
    events.make_directory = [this](FtpSession&, const std::string& dir) {
      Record("mkd " + dir);
      if (!refusal_.empty()) throw std::runtime_error(refusal_);
    };
    events.remove_directory = [this](FtpSession&, const std::string& dir) {
      Record("rmd " + dir);
      if (!refusal_.empty()) throw std::runtime_error(refusal_);
    };
    events.delete_file = [this](FtpSession&, const std::string& name) {
      Record("dele " + name);
      if (!refusal_.empty()) throw std::runtime_error(refusal_);
    };
    events.rename_file = [this](FtpSession&, const std::string& from, const std::string& to) {
      Record("rename " + from + " -> " + to);
      if (!refusal_.empty()) throw std::runtime_error(refusal_);
    };
    // 5000000000 does not fit in 32 bits, so SIZE has to carry a 64-bit value; the -1 for other
    // names is expected to come out as a 550.
    events.file_size = [this](FtpSession&, const std::string& name) -> int64_t {
      Record("size " + name);
      return name == "/big" ? 5000000000LL : -1;
    };
    server_.Start();
    client_ = std::make_unique<FtpTestClient>(server_->BoundPort());
    // The greeting is read first; left unread, it would be taken for the reply to USER and put the
    // later replies one behind.
    client_->ReadLine();
    client_->Command("USER u");
    client_->Command("PASS p");
  }

  void Record(const std::string& event) {
    std::scoped_lock lock(mutex_);
    events_.push_back(event);
  }
  std::string LastEvent() {
    std::scoped_lock lock(mutex_);
    return events_.empty() ? "" : events_.back();
  }

  TestServer server_;
  std::unique_ptr<FtpTestClient> client_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string refusal_;  // read by the events on the server thread after each Send
};

TEST_F(FileCommandsTest, WhatTheEventsAreHandedAndTheReplies) {
  struct Case {
    const char* line;
    const char* event;  // "" when no event runs
    const char* reply;
  };
  // One session runs the rows in order, so a relative path builds on the directory left by the
  // rows above. After "CWD a//b" in /sub the directory is /sub/a/b; "XCWD .." leaves /sub/a/ with
  // its slash, and two more steps up, written with a backslash, reach the root, where CDUP stays.
  // The second RNTO still renames /old, so the source outlives the first rename. Quotes inside a
  // created name come back doubled.
  const Case cases[] = {
      {"PWD", "", "257 \"/\" is working directory."},
      {"CWD", "cd /", "250 CWD Command successful."},
      {"CWD sub/", "cd /sub", "250 CWD Command successful."},
      {"PWD", "", "257 \"/sub\" is working directory."},
      {"CWD a//b", "cd /sub/a/b", "250 CWD Command successful."},
      {"CWD .", "cd /sub/a/b", "250 CWD Command successful."},
      {"XCWD ..", "cd /sub/a/", "250 XCWD Command successful."},
      {"XPWD", "", "257 \"/sub/a/\" is working directory."},
      {"CWD ..\\..", "cd /", "250 CWD Command successful."},
      {"CWD /x", "cd /x", "250 CWD Command successful."},
      {"CDUP", "cd /", "250 \"/\" is working directory."},
      {"CDUP", "cd /", "250 \"/\" is working directory."},
      {"MKD new/", "mkd /new", "257 \"/new\" created."},
      {"XMKD a b", "mkd /a b", "257 \"/a b\" created."},
      {"MKD say \"hi\"", "mkd /say \"hi\"", "257 \"/say \"\"hi\"\"\" created."},
      {"RMD gone", "rmd /gone", "250 Requested file action okay, completed."},
      {"DELE f.txt", "dele /f.txt", "250 Requested file action okay, completed."},
      {"RNFR old", "", "350 Requested file action pending further information."},
      {"RNTO new", "rename /old -> /new", "250 Ok"},
      {"RNTO again", "rename /old -> /again", "250 Ok"},
      {"SIZE missing", "size /missing", "550 Requested action aborted: local error in processing."},
      {"SIZE /big", "size /big", "213 5000000000"},
      {"MDTM x", "", "550 Not served here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.reply, client_->Command(c.line));
    // An empty event skips this check, since LastEvent would still hold the call of an earlier
    // row.
    if (*c.event != '\0') {
      EXPECT_EQ(c.event, LastEvent());
    }
  }
}

TEST_F(FileCommandsTest, RefusalsUseEachCommandsExceptionCode) {
  refusal_ = "Permission denied.";
  struct Case {
    const char* line;
    const char* reply;
  };
  // The X forms of CDUP, MKD and RMD answer 551 where the plain ones answer 550, but XCWD keeps
  // 550. RNTO comes without an RNFR and is still expected to get the event's refusal.
  const Case cases[] = {
      {"CWD sub", "550 Permission denied."}, {"XCWD sub", "550 Permission denied."},
      {"CDUP", "550 Permission denied."},    {"XCUP", "551 Permission denied."},
      {"MKD d", "550 Permission denied."},   {"XMKD d", "551 Permission denied."},
      {"RMD d", "550 Permission denied."},   {"XRMD d", "551 Permission denied."},
      {"DELE f", "550 Permission denied."},  {"RNTO f", "550 Permission denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.reply, client_->Command(c.line));
  }
  // A refused change leaves the current directory alone.
  EXPECT_EQ("257 \"/\" is working directory.", client_->Command("PWD"));
}

TEST_F(FileCommandsTest, NamesThatAreNotUtf8AreRefusedInUtf8Mode) {
  // Without OPTS UTF8 ON every byte reaches the event as sent.
  EXPECT_EQ(2, client_->Command("MKD caf\xE9").at(0) - '0');
  EXPECT_EQ("mkd /caf\xE9", LastEvent());
  EXPECT_EQ("200 Ok", client_->Command("OPTS UTF8 ON"));
  // Counted so that a single call for the four bad names shows up below. E9 opens a three-byte
  // sequence and C3 a two-byte one that are never finished, ED A0 80 encodes a surrogate, and FE
  // occurs nowhere in UTF-8.
  const size_t events = events_.size();
  // (0xFF is Telnet's IAC, so it never reaches a name undoubled.)
  for (const char* line : {"MKD caf\xE9", "CWD \xC3", "DELE a\xED\xA0\x80", "RNTO \xFE"}) {
    SCOPED_TRACE(line);
    const std::string reply = client_->Command(line);
    EXPECT_EQ('5', reply.at(0)) << reply;
    EXPECT_NE(std::string::npos, reply.find("Invalid filename: not valid UTF-8.")) << reply;
  }
  EXPECT_EQ(events, events_.size()) << "an event saw a name that is not UTF-8";
  EXPECT_EQ(2, client_->Command("MKD caf\xC3\xA9").at(0) - '0');
  EXPECT_EQ("mkd /caf\xC3\xA9", LastEvent());
}

TEST_F(FileCommandsTest, SystemErrorsReachTheClientAsTwoLines) {
  refusal_ = "System error, (OS Code 2):\nNo such file or directory";
  // Sent and read in two steps to get at the separate lines: the newline in the error text splits
  // the reply, and the last line has a space after the code instead of a hyphen.
  client_->Send("DELE missing");
  EXPECT_EQ(
      (std::vector<std::string>{"550-System error, (OS Code 2):", "550 No such file or directory"}),
      client_->ReadReply().lines);
}

TEST(FileCommandsLoginTest, RepliesBeforeLogin) {
  TestServer server;
  // Accepts the delete, so the 550 for DELE below cannot come from the handler.
  server.events.delete_file = [](FtpSession&, const std::string&) {};
  server.Start();
  FtpTestClient client(server->BoundPort());
  client.ReadLine();
  struct Case {
    const char* line;
    const char* reply;
  };
  // Without a login, some commands answer 530 and others a 550 of their own, while those not
  // understood echo the line as typed. The lower-case "comb" is answered by its upper-case name.
  const Case cases[] = {
      {"CWD /", "530 Not logged in."},
      {"PWD", "530 Not logged in."},
      {"SIZE x", "530 Not logged in."},
      {"DELE x", "550 Requested file action not taken."},
      {"AVBL", "550 Requested file action not taken."},
      {"RMDA x", "550 Requested file action not taken."},
      {"XSHA256 \"f\"", "500 'XSHA256 \"f\"': command not understood."},
      {"comb x", "550 \"COMB\" Command not implemented."},
      {"MFF", "500 'MFF': command not understood."},
      {"MFMT 20260101000000 f", "530 Not logged in."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.reply, client.Command(c.line));
  }
}

}  // namespace
}  // namespace quillbox::ftp
