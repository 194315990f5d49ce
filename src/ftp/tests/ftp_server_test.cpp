/*
 * Runs the FTP server inside the test process and talks to it over sockets, to pin down its
 * replies, login rules, limits and shutdown. The fixture sets options and handlers, adds a few
 * test commands and starts the server; a test that needs other options changes them and calls
 * Restart before it connects. Connect returns a client whose greeting has been read, LoggedIn one
 * that has also sent USER and PASS. Handlers run on the server's threads, so what they share with
 * a test is locked or atomic. The tests for leftovers compare counts of descriptors or threads
 * taken before and after.
 */
#include "ftp/control/ftp_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/control/failed_logins.h"
#include "ftp/listing/list_output.h"
#include "ftp/tests/ftp_test_client.h"
#include "ftp/tests/scripted_events.h"

namespace quillbox::ftp {
namespace {

using testing::FtpTestClient;
using testing::OpenDescriptors;
using testing::ScriptedEvents;
using testing::TestServer;

// One entry per thread, plus "." and "..", so the result is two higher than the number of threads
// and is good only for comparing with another call. It is 0 when the directory cannot be opened.
size_t Threads() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Entries for the error paths and for looking into a session.
class TestCommands : public CommandSet {
 public:
  // Each entry is filled in completely before the next Add, so no reference is used after the
  // table has grown.
  void Register(CommandTables& tables) override {
    // No handler and no help text, yet visible: HELP lists it and "HELP GETUSERRIGHT" answers "214
    // Ok". Its 12 letters are wider than the ten-character column of the list, which must still
    // put a blank after it.
    CommandHandler& rights = tables.main.Add();
    rights.command_ = "GETUSERRIGHT";
    CommandHandler& fail = tables.main.Add();
    fail.command_ = "XFAIL";
    // The code used when the handler throws: the exception's text follows it, as in "550
    // Permission denied."
    fail.exception_reply_.SetNumericCode(550);
    fail.help_visible_ = false;
    fail.OnCommand = [](Command& command) {
      // SetCode itself throws on this text, so the reply is "550 Reply Code is not valid: 2x0" and
      // the throws below are not reached.
      if (command.UnparsedParams() == "code") command.Reply().SetCode("2x0");
      if (command.UnparsedParams() == "lines") throw std::runtime_error("first\nsecond");
      throw std::runtime_error("Permission denied.");
    };
    CommandHandler& fatal = tables.main.Add();
    fatal.command_ = "XFATAL";
    fatal.help_visible_ = false;
    fatal.OnCommand = [](Command& command) {
      // With this cleared the error cannot be answered, and the server closes the connection
      // instead.
      command.perform_reply_ = false;
      throw std::runtime_error("no reply for this one");
    };
    CommandHandler& kept = tables.main.Add();
    kept.command_ = "XKEPT";
    kept.help_visible_ = false;
    kept.OnCommand = [](Command& command) {
      // Tells the length of the password the session holds at this moment, so 0 means that it has
      // been emptied.
      command.Reply().SetReply(200, "kept " + std::to_string(command.Session().password_.size()));
    };
  }
};

// A server configured as the program configures it, with a login handler that
// accepts alice / "s3cret pass" and test entries for the error paths.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for a burst such as the 300 connections of ManyConnectionsAtOnce to wait until they are
    // accepted; the kernel may cap the figure.
    server_.options.listen_queue_ = 4096;
    server_.options.greeting_ = "ZUNDAQuillbox ready.";
    ScriptedEvents& events = server_.events;
    events.file_size = [](FtpSession&, const std::string&) -> int64_t { return -1; };
    events.client_identified = [this](FtpSession&, const std::string& id) {
      std::scoped_lock lock(mutex_);
      client_ids_.push_back(id);
    };
    events.check_login = [this](FtpSession&, const std::string& user, const std::string& password) {
      // An exception is not a refusal: it is answered with 503 and its text, and does not count as
      // a failed login.
      if (user == "broken") throw std::runtime_error("Table damaged.");
      std::scoped_lock lock(mutex_);
      // Wrong passwords are recorded too, so a test can compare the exact text that arrived.
      passwords_seen_.push_back(password);
      return user == "alice" && password == "s3cret pass";
    };
    events.logged_in = [this](FtpSession&) { ++after_login_calls_; };
    // A factory rather than a finished set, so that each server made by Restart can build its own.
    server_.extra_sets.emplace_back([] { return std::make_unique<TestCommands>(); });
    Restart();
  }

  // Settings are fixed for a server's life: a new one is made from them.
  void Restart() {
    server_.Start();
    // The new server may listen on another port, so the port is read again; clients made earlier
    // belong to the server before it.
    port_ = server_->BoundPort();
  }

  // EXPECT is used because ASSERT works only in functions that return void. Once the greeting has
  // been read the server has taken up the connection, which the test that counts 50 sessions
  // relies on.
  std::unique_ptr<FtpTestClient> Connect() {
    auto client = std::make_unique<FtpTestClient>(port_);
    EXPECT_EQ("220 ZUNDAQuillbox ready.", client->ReadLine());
    return client;
  }

  // The password contains a blank, so each login also shows that PASS takes the rest of the line
  // and not just one word.
  std::unique_ptr<FtpTestClient> LoggedIn() {
    auto client = Connect();
    EXPECT_EQ("331 User name okay, need password.", client->Command("USER alice"));
    EXPECT_EQ("230 User logged in, proceed.", client->Command("PASS s3cret pass"));
    return client;
  }

  TestServer server_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> client_ids_;
  std::vector<std::string> passwords_seen_;
  std::atomic<int> after_login_calls_{0};
};

TEST_F(ServerTest, MatchingAndUnknownCommands) {
  auto client = Connect();
  struct Case {
    const char* line;
    const char* reply;
  };
  // The rows share one connection, so their order matters: "PASS first" must come before any USER
  // to get 503, and no row logs in. An unknown word is echoed in capitals and the rest as sent.
  // The echo keeps at most 64 bytes: "FROB " and 59 digits in the first long row. In the second,
  // byte 64 would be the first half of a two-byte character, so the cut falls after byte 63. The
  // empty reply marks "site zone".
  const Case cases[] = {
      {"NOOP", "200 NOOP Command successful."},
      {"nOoP", "200 NOOP Command successful."},
      {"NOOP ", "200 NOOP Command successful."},
      {"NOOPX", "500 'NOOPX': command not understood."},
      {"NOOP\tx", "500 'NOOP\tx': command not understood."},
      {"hello world", "500 'HELLO world': command not understood."},
      // A long line is echoed by its start only, cut between characters.
      {"FROB 0123456789012345678901234567890123456789012345678901234567890123456789",
       "500 'FROB 01234567890123456789012345678901234567890123456789012345678...': command "
       "not understood."},
      {"FROB 0123456789012345678901234567890123456789012345678901234567\xC3\xA0 tail",
       "500 'FROB 0123456789012345678901234567890123456789012345678901234567...': command not "
       "understood."},
      {" lead", "500 ' LEAD': command not understood."},
      // What follows a word the server could take for PASS is never echoed.
      {"PASSx", "500 'PASS': command not understood."},
      {"PASS\tx", "500 'PASS': command not understood."},
      {" pass x", "500 'PASS': command not understood."},
      {"SMNT", "502 \"SMNT\" Command not implemented."},
      {"mail x", "502 \"MAIL\" Command not implemented."},
      {"ACCT anything", "502 \"ACCT\" Command not implemented."},
      {"XFAIL", "550 Permission denied."},
      {"XFAIL code", "550 Reply Code is not valid: 2x0"},
      {"CDUP", "530 Not logged in."},
      {"SYST", "530 Not logged in."},
      {"MDTM x", "530 Not logged in."},
      {"AUTH TLS", "500 'AUTH TLS': command not understood."},
      {"PROT P", "550 \"PROT\" Command not implemented."},
      {"SSCN ON", "550 \"SSCN\" Command not implemented."},
      {"HOST example.com", "500 'HOST example.com': command not understood."},
      {"MD5 x", "530 Not logged in."},
      {"site zone", ""},
      {"SITE DIRSTYLE", "500 Invalid SITE command."},
      {"SITE HELP", "530 Not logged in."},
      {"SITE foo bar", "500 'SITE foo bar': command not understood."},
      {"SITE", "500 'SITE ': command not understood."},
      {"OPTS", "501 Option not recognized."},
      {"OPTS FOO", "501 Option not recognized."},
      {"OPTS UTF8 maybe", "501 Invalid maybe options"},
      {"OPTS UTF8", "501 Invalid  options"},
      {"OPTS MLST type;size;", "200 MLST OPTS size;type;"},
      {"OPTS utf8 on", "200 Ok"},
      {"OPTS UTF-8 NLST", "200 Ok"},
      {"OPTS UTF8 OFF", "200 Ok"},
      {"CLNT curl 8", "200 Noted."},
      {"PASS first", "503 Login with USER first."},
      {"USER", "332 Need account for login."},
      {"REIN", "530 Not logged in."},
      {"XAUT 2 AbCd", "530 Not logged in."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string reply = client->Command(c.line);
    if (*c.reply != '\0') {
      EXPECT_EQ(c.reply, reply);
    } else {
      // The offset depends on the time zone of the machine, so only the start of the answer is
      // compared.
      EXPECT_TRUE(reply.rfind("210 UTC+", 0) == 0 || reply.rfind("210 UTC-", 0) == 0) << reply;
    }
  }
  // One row sends CLNT, and the rest of its line arrives as a single id, blank included.
  EXPECT_EQ(std::vector<std::string>{"curl 8"}, client_ids_);
}

TEST_F(ServerTest, ErrorWithLineBreaksGivesSeveralLines) {
  auto client = Connect();
  client->Send("XFAIL lines");
  // A line break in the error text starts a new reply line. Lines before the last have a hyphen
  // after the code and the last has a blank, which is how an FTP client finds the end of a reply.
  EXPECT_EQ((std::vector<std::string>{"550-first", "550 second"}), client->ReadReply().lines);
}

TEST_F(ServerTest, ErrorAfterPerformReplyClearedEndsTheConnection) {
  auto client = Connect();
  client->Send("XFATAL");
  EXPECT_TRUE(client->WaitClosed());
  auto other = Connect();  // the server goes on
  EXPECT_EQ("200 NOOP Command successful.", other->Command("NOOP"));
}

TEST_F(ServerTest, EmptyLineGetsNoReply) {
  auto client = Connect();
  client->SendRaw("\r\n\r\nNOOP\r\n");
  // If an empty line were answered, that answer would be read here in place of the one to NOOP.
  EXPECT_EQ("200 NOOP Command successful.", client->ReadLine());
}

TEST_F(ServerTest, HelpListsTheOfferedCommandsInNineRows) {
  auto client = Connect();
  client->Send("HELP");
  // The names run down the columns in alphabetical order: 58 names in nine rows make six full
  // columns and a seventh of four. One more visible command therefore moves many of the others.
  // XFAIL, XFATAL and XKEPT are absent because their help_visible_ is false.
  const std::vector<std::string> expected = {
      "214-The following commands are recognized (* => unimplemented, + => extension).",
      "214-    ABOR      EPSV      MKD       MSOM*     REIN      SPSV      XCWD      ",
      "214-    ACCT*     FEAT      MLFL*     NLST      REST      STAT      XMKD      ",
      "214-    ALLO      GETUSERRIGHT MLSD      NOOP      RETR      STOR      XPWD      ",
      "214-    APPE      HELP      MLST      OPTS      RMD       STOU      XRMD      ",
      "214-    CDUP      LIST      MODE      PASS      RNFR      STRU      ",
      "214-    CLNT      MAIL*     MRCP*     PASV      RNTO      SYST      ",
      "214-    CWD       MDTM      MRSQ*     PORT      SITE      TYPE      ",
      "214-    DELE      MFCT      MSAM*     PWD       SIZE      USER      ",
      "214-    EPRT      MFMT      MSND*     QUIT      SMNT*     XCUP      ",
      "214 ",
  };
  EXPECT_EQ(expected, client->ReadReply().lines);
}

TEST_F(ServerTest, HelpWithAParameter) {
  auto client = Connect();
  struct Case {
    const char* line;
    const char* reply;
  };
  // A hidden command gets the same 502 as one that does not exist: XAUT is known to the server,
  // which answers it with 530 before login, yet HELP treats it just like FROB.
  const Case cases[] = {
      {"HELP STOR", "214 Syntax: STOR <sp> file-name"},
      {"help stor", "214 Syntax: STOR <sp> file-name"},
      {"HELP TYPE", "214 Syntax: TYPE <sp> [ A | E | I | L ]"},
      {"HELP ACCT", "214 ACCT        (specify account); unimplemented."},
      {"HELP GETUSERRIGHT", "214 Ok"},
      {"HELP mdtm", "214 Syntax: MDTM <sp> path-name"},
      {"HELP AUTH", "502 Unknown command AUTH."},
      {"HELP P@SW", "502 Unknown command P@SW."},
      {"HELP XAUT", "502 Unknown command XAUT."},
      {"HELP frob", "502 Unknown command FROB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.reply, client->Command(c.line));
  }
}

TEST_F(ServerTest, FeatListsWhatIsServed) {
  // Adds the " MODE Z" line and the MODE entry under OPTS.
  server_.options.has_compressor_ = true;
  Restart();
  auto client = Connect();
  client->Send("FEAT");
  const std::vector<std::string> expected = {
      "211-Extensions supported:",
      " CLNT",
      " EPRT",
      " EPSV",
      " LIST -laT",
      " MDTM",
      " MFMT",
      " MLSD",
      " MLST size*;Type*;Modify*",
      " MODE Z",
      " OPTS MLST;MODE;UTF8",
      " REST STREAM",
      " SITE ZONE;CHMOD;UTIME",
      " SIZE",
      " SPSV",
      " STAT -laT",
      " TVFS",
      " UTF8",
      " RFC 959 2389 2577 3659",
      "211 End of extentions.",
  };
  EXPECT_EQ(expected, client->ReadReply().lines);
  // Facts are separated by semicolons, so a blank between them is refused. The answer names the
  // chosen facts in the server's own order, whatever order they were sent in, and an empty choice
  // is allowed.
  EXPECT_EQ("501 Invalid MLST options", client->Command("OPTS MLST size type"));
  EXPECT_EQ("200 MLST OPTS size;type;", client->Command("OPTS MLST type;size;"));
  EXPECT_EQ("200 MLST OPTS", client->Command("OPTS MLST"));
  // perm is not available in this configuration.
  EXPECT_EQ("200 MLST OPTS size;", client->Command("OPTS MLST perm;SIZE;"));
  client->Send("FEAT");
  // Index 8 is the MLST line, counting the "211-" header as 0. The star marks the facts now
  // chosen; the last OPTS left only size, so Type and Modify have lost theirs.
  EXPECT_EQ(" MLST size*;Type;Modify", client->ReadReply().lines[8]);
}

// Takes one session through its login states in order, so each step relies on the ones before it.
// SYST is the probe: 530 when logged out, 215 when logged in.
TEST_F(ServerTest, LoginStates) {
  auto client = Connect();
  EXPECT_EQ("530 Not logged in.", client->Command("SYST"));
  EXPECT_EQ("331 User name okay, need password.", client->Command("USER alice"));
  EXPECT_EQ("530 Not logged in.", client->Command("PASS wrong"));
  // A refused PASS keeps the user: PASS may come again without USER.
  EXPECT_EQ("230 User logged in, proceed.", client->Command("PASS s3cret pass"));
  // The refused PASS before this did not call logged_in; only the success did.
  EXPECT_EQ(1, after_login_calls_.load());
  EXPECT_EQ("215 UNIX Type: L8", client->Command("SYST"));
  client->Send("STAT");
  EXPECT_EQ((std::vector<std::string>{"211-System status", "211 End of Status"}),
            client->ReadReply().lines);
  client->Send("SITE HELP");
  EXPECT_EQ((std::vector<std::string>{"214-The following SITE commands are supported:",
                                      "214     CHMOD     UTIME     ZONE      "}),
            client->ReadReply().lines);
  EXPECT_EQ("500 Invalid SITE command.", client->Command("SITE CHOWN bob file"));
  EXPECT_EQ("550 \"UMASK\" Command not implemented.", client->Command("SITE UMASK"));
  EXPECT_EQ("500 'UTIME 20261305090702 f': command not understood.",
            client->Command("SITE UTIME 20261305090702 f"));
  EXPECT_EQ("500 'UTIME': command not understood.", client->Command("SITE UTIME"));
  // Before login the same line gets 530, so a known name can be told from an unserved one only
  // after logging in.
  EXPECT_EQ("500 'MD5 x': command not understood.", client->Command("MD5 x"));
  EXPECT_EQ("550 \"AVBL\" Command not implemented.", client->Command("AVBL"));
  // USER logs out at once.
  EXPECT_EQ("331 User name okay, need password.", client->Command("USER bob"));
  EXPECT_EQ("530 Not logged in.", client->Command("SYST"));
  // The comma operator runs USER first and drops its reply; only the reply to PASS is compared.
  EXPECT_EQ("230 User logged in, proceed.",
            (client->Command("USER alice"), client->Command("PASS s3cret pass")));
  EXPECT_EQ("220 Service ready for new user.", client->Command("REIN"));
  EXPECT_EQ("530 Not logged in.", client->Command("SYST"));
  // REIN forgets the user name as well, hence 503 here, whereas a refused PASS keeps the name and
  // allows another try.
  EXPECT_EQ("503 Login with USER first.", client->Command("PASS s3cret pass"));
  EXPECT_EQ("221 Goodbye.", client->Command("QUIT"));
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(ServerTest, ThirdFailedLoginClosesTheConnection) {
  auto client = Connect();
  client->Command("USER alice");
  EXPECT_EQ("530 Not logged in.", client->Command("PASS a"));
  EXPECT_EQ("530 Not logged in.", client->Command("PASS b"));
  EXPECT_EQ("421 Service not available, closing control connection.", client->Command("PASS c"));
  EXPECT_TRUE(client->WaitClosed());

  // A success in between starts the count again; USER does not.
  auto again = Connect();
  again->Command("USER alice");
  EXPECT_EQ("530 Not logged in.", again->Command("PASS a"));
  EXPECT_EQ("230 User logged in, proceed.", again->Command("PASS s3cret pass"));
  // The count from here: b is the first failure, c the second in spite of the new USER, and d the
  // third, which closes the connection. Without the reset by the login above, c would already have
  // closed it.
  EXPECT_EQ("530 Not logged in.", again->Command("PASS b"));
  again->Command("USER alice");
  EXPECT_EQ("530 Not logged in.", again->Command("PASS c"));
  EXPECT_EQ("421 Service not available, closing control connection.", again->Command("PASS d"));
}

// Each connection waited only for its own refusal, so a hundred connections
// made a hundred guesses at one account in the time one connection made one.
TEST_F(ServerTest, GuessesFromManyConnectionsAreAnsweredOneAfterAnother) {
  server_.options.security_options_.invalid_pass_delay_ = 400;
  Restart();
  std::vector<std::unique_ptr<FtpTestClient>> guessers;
  for (int i = 0; i < 4; ++i) {
    guessers.push_back(Connect());
    guessers.back()->Command("USER alice");
  }
  const auto start = std::chrono::steady_clock::now();
  // All four guesses are sent before any reply is read, so that their refusals are pending
  // together.
  for (auto& guesser : guessers) guesser->Send("PASS wrong");
  for (auto& guesser : guessers) EXPECT_EQ("530 Not logged in.", guesser->ReadLine(10000));
  // A quarter of a second, then the cap of 400 ms three times, one after another.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250 + 3 * 400));
}

// Past the bound of attempts under way at one name, further connections have
// their passwords refused unchecked; spellings the application takes for the
// same account share the bound, other accounts are not held up by it.
// The clear-text password is needed for the check alone: a session keeps none
// of it afterwards, whether the login succeeded or not.
TEST_F(ServerTest, NoSessionKeepsThePasswordAfterItsCheck) {
  auto client = Connect();
  client->Command("USER alice");
  EXPECT_EQ("530 Not logged in.", client->Command("PASS wrong guess"));
  // XKEPT needs no login and reads the field in this same session, so it can look right after a
  // refusal as well as after a success.
  EXPECT_EQ("200 kept 0", client->Command("XKEPT"));
  client->Command("USER alice");
  EXPECT_EQ("230 User logged in, proceed.", client->Command("PASS s3cret pass"));
  EXPECT_EQ("200 kept 0", client->Command("XKEPT"));
}

TEST_F(ServerTest, AttemptsAtOneNamePastTheBoundAreRefusedUnchecked) {
  server_.options.security_options_.invalid_pass_delay_ = 10;
  Restart();
  std::mutex checks_lock;
  std::condition_variable checks_changed;
  size_t checks = 0;
  bool release = false;
  // Drops blanks at the end, so "held" and "held  " give one key and share one bound. For a name
  // of blanks only, find_last_not_of returns npos, which plus 1 wraps to 0 and gives an empty key.
  server_.events.login_key = [](const std::string& user_name) {
    return user_name.substr(0, user_name.find_last_not_of(' ') + 1);
  };
  server_.events.check_login = [&](FtpSession&, const std::string& user,
                                   const std::string& password) {
    const bool authenticated = user == "alice" && password == "s3cret pass";
    // Only names starting with "held" are kept waiting; others are decided at once, so alice can
    // log in while the held attempts are still open.
    if (user.rfind("held", 0) != 0) return authenticated;
    std::unique_lock lock(checks_lock);
    ++checks;
    checks_changed.notify_all();
    // Keeps the attempt under way until the test sets release; an attempt that finished would free
    // its place under the bound.
    checks_changed.wait(lock, [&] { return release; });
    return authenticated;
  };
  const size_t bound = FailedLogins::kMaxAttemptsPerName;
  std::vector<std::unique_ptr<FtpTestClient>> guessers;
  for (size_t i = 0; i < bound; ++i) {
    guessers.push_back(Connect());
    // Alternates two spellings, so the bound is reached only if both count under one key. PASS
    // goes out with Send because its reply cannot come before the release.
    guessers.back()->Command(i % 2 == 0 ? "USER held" : "USER held  ");
    guessers.back()->Send("PASS guess");
  }
  {
    std::unique_lock lock(checks_lock);
    // Waits until all the attempts are inside the handler. If the next client came sooner, it
    // might still find a free place and be held rather than refused.
    ASSERT_TRUE(
        checks_changed.wait_for(lock, std::chrono::seconds(10), [&] { return checks == bound; }));
  }
  for (const char* user : {"USER held", "USER held "}) {
    auto one_too_many = Connect();
    one_too_many->Command(user);
    EXPECT_EQ("421 Too many login attempts at this user name; try again later.",
              one_too_many->Command("PASS guess"));
    EXPECT_TRUE(one_too_many->WaitClosed());
  }
  // Alice has a key of her own; the checks inside LoggedIn show that the full bound at "held" does
  // not stop her.
  LoggedIn();
  {
    // Set under the lock: otherwise a handler could test release, miss the notification and then
    // sleep on.
    std::scoped_lock lock(checks_lock);
    release = true;
  }
  checks_changed.notify_all();
  // Reading these replies also makes sure that the handlers are done with the locals they refer to
  // before the test returns.
  for (auto& guesser : guessers) EXPECT_EQ("530 Not logged in.", guesser->ReadLine(30000));
  // Unchanged since the bound was reached, so the two refused clients did not get as far as the
  // handler.
  EXPECT_EQ(bound, checks);
}

// The gate must not make the account's owner wait for the guesses of others.
TEST_F(ServerTest, TheRightPasswordIsAnsweredWhileRefusalsWaitTheirTurn) {
  // Long enough that some refusals are still pending when the right password is sent.
  server_.options.security_options_.invalid_pass_delay_ = 60000;
  Restart();
  std::vector<std::unique_ptr<FtpTestClient>> guessers;
  for (int i = 0; i < 8; ++i) {
    guessers.push_back(Connect());
    guessers.back()->Command("USER alice");
    guessers.back()->Send("PASS wrong");
  }
  // The first refusal is answered after a quarter of a second; the last of
  // the eight is due a minute later.
  EXPECT_EQ("530 Not logged in.", guessers.front()->ReadLine(10000));
  LoggedIn();
  size_t waiting = 0;
  for (auto& guesser : guessers) {
    // A poll that does not wait returns 0 when nothing can be read yet, that is, when the refusal
    // is still pending. At least one must be, or the login above would have had nothing to
    // overtake.
    pollfd entry{guesser->Fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) == 0) ++waiting;
  }
  EXPECT_GT(waiting, 0u);
}

TEST_F(ServerTest, LoginAndIdleTimeLimitsCloseTheConnection) {
  server_.options.login_timeout_ = std::chrono::milliseconds(400);
  server_.options.idle_timeout_ = std::chrono::milliseconds(1000);
  Restart();
  // The login limit counts from the connection, whatever is sent meanwhile.
  auto never_logs_in = Connect();
  // A complete command and half of another: neither extends the login limit. The reply gives the
  // limit in whole seconds, so 400 ms reads as 0 and 1000 ms as 1.
  never_logs_in->SendRaw("NOOP\r\nUSER al");
  EXPECT_EQ("200 NOOP Command successful.", never_logs_in->ReadLine());
  EXPECT_EQ("421 Login timeout (0 seconds): closing control connection.",
            never_logs_in->ReadLine());
  EXPECT_TRUE(never_logs_in->WaitClosed());
  // Logged in, each command starts the idle limit again.
  auto idle = LoggedIn();
  // Three pauses of half a second add up to more than the idle limit of one second, but each is
  // shorter than it, so the connection lasts only if each command starts the limit again.
  for (int i = 0; i < 3; ++i) {
    ::usleep(500'000);
    EXPECT_EQ("200 NOOP Command successful.", idle->Command("NOOP"));
  }
  EXPECT_EQ("421 Idle timeout (1 seconds): closing control connection.", idle->ReadLine(5000));
  EXPECT_TRUE(idle->WaitClosed());
  // Logging out long after connecting gives the whole login time again.
  auto logs_out = LoggedIn();
  ::usleep(600'000);
  EXPECT_EQ("220 Service ready for new user.", logs_out->Command("REIN"));
  ::usleep(100'000);
  EXPECT_EQ("331 User name okay, need password.", logs_out->Command("USER alice"));
  ::usleep(100'000);
  EXPECT_EQ("230 User logged in, proceed.", logs_out->Command("PASS s3cret pass"));
}

TEST_F(ServerTest, ConnectionsPastTheLimitAreRefused) {
  server_.options.max_connections_ = 2;
  Restart();
  auto first = Connect();
  auto second = Connect();
  // Made directly, because Connect expects the 220 greeting and this client is accepted only to be
  // told 421.
  FtpTestClient third(port_);
  EXPECT_EQ("421 Too many connections. Try again later.", third.ReadLine());
  EXPECT_TRUE(third.WaitClosed());
  first->Command("QUIT");
  EXPECT_TRUE(first->WaitClosed());
  // The server may drop the session a little after the client sees the close, so this waits up to
  // 5 seconds for the place to become free.
  for (int i = 0; i < 500 && server_->SessionCount() > 1; ++i) ::usleep(10000);
  auto fourth = Connect();
  EXPECT_EQ("200 NOOP Command successful.", fourth->Command("NOOP"));
}

TEST_F(ServerTest, LoginHandlerErrorAnswers503AndLeavesTheCounter) {
  auto client = Connect();
  client->Command("USER broken");
  // Four errors in a row, one more than the number of refusals that would close the connection.
  for (int i = 0; i < 4; ++i) EXPECT_EQ("503 Table damaged.", client->Command("PASS x"));
  EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
}

TEST_F(ServerTest, PasswordReachesTheHandlerExactly) {
  auto client = Connect();
  client->Command("USER alice");
  client->Command("PASS  two  blanks ");
  std::scoped_lock lock(mutex_);
  // Only the first blank after PASS is a separator; the second one, and the one at the end, belong
  // to the password.
  EXPECT_EQ(" two  blanks ", passwords_seen_.back());
}

TEST_F(ServerTest, TelnetOptionsAreRefusedOnTheWire) {
  auto client = Connect();
  // Telnet's WILL for option 1, answered by DONT. No line end has been sent, so the answer cannot
  // be waiting for one.
  client->SendRaw("\xFF\xFB\x01");
  EXPECT_EQ("\xFF\xFE\x01", client->ReadRawBytes(3));
  // DO for option 3 is answered by WONT and taken out of the text. A doubled 0xFF stands for one
  // such byte as data, so the command line is "NO", 0xFF, "OP".
  client->SendRaw("\xFF\xFD\x03NO\xFF\xFFOP\r\n");
  EXPECT_EQ("\xFF\xFC\x03", client->ReadRawBytes(3));
  EXPECT_EQ("500 'NO\xFFOP': command not understood.", client->ReadLine());
}

TEST_F(ServerTest, OverlongLineIsRefusedAndTheConnectionGoesOn) {
  auto client = Connect();
  client->SendRaw("NOOP " + std::string(200 * 1024, 'x') + "\r\n");
  // Exactly one reply for the 200 KB: the rest is skipped up to the line end. If the surplus were
  // read as further commands, their replies would come before the one to NOOP.
  EXPECT_EQ("500 Command line too long.", client->ReadLine());
  EXPECT_EQ("200 NOOP Command successful.", client->Command("NOOP"));
}

// Text used to be read as Latin-1 until OPTS UTF8 ON, so a UTF-8 name from a
// client that never asked came out as two characters per accent.
TEST_F(ServerTest, TextTravelsAsItsBytesWhateverOptsUtf8Says) {
  auto client = Connect();
  client->Command("CLNT caf\xC3\xA9");
  // 0xE9 alone is not valid UTF-8; it must reach the handler unchanged both before and after the
  // OPTS commands.
  client->Command("CLNT caf\xE9");
  client->Command("OPTS UTF8 ON");
  client->Command("CLNT caf\xC3\xA9");
  client->Command("OPTS UTF8 OFF");
  client->Command("CLNT caf\xE9");
  std::scoped_lock lock(mutex_);
  EXPECT_EQ((std::vector<std::string>{"caf\xC3\xA9", "caf\xE9", "caf\xC3\xA9", "caf\xE9"}),
            client_ids_);
}

TEST_F(ServerTest, StopClosesEveryConnectionAndLeavesNothingBehind) {
  // The counts are taken with the server off, so that its listener and threads are not part of
  // them.
  server_->SetActive(false);
  const size_t fds_before = OpenDescriptors();
  const size_t threads_before = Threads();
  server_->SetActive(true);
  port_ = server_->BoundPort();
  std::vector<std::unique_ptr<FtpTestClient>> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(Connect());
  clients.front()->SendRaw("USER half-a-li");  // one client in the middle of a line
  EXPECT_EQ(50u, server_->SessionCount());
  server_->SetActive(false);
  EXPECT_EQ(0u, server_->SessionCount());
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
  // The clients live in this process too, so their own descriptors must be closed before the count
  // is compared.
  clients.clear();
  EXPECT_EQ(fds_before, OpenDescriptors());
  EXPECT_EQ(threads_before, Threads());
  EXPECT_THROW(FtpTestClient{port_}, std::runtime_error);  // nothing listens
}

// The 421 a stop sends must not wait on a client that reads nothing: its
// replies have filled the connection and the server's write is stuck.
TEST_F(ServerTest, AStopIsNotHeldUpByAClientThatStoppedReading) {
  auto client = Connect();
  std::string flood;
  // 1.2 MB of commands, which ask for about 6 MB of replies at 30 bytes each, and none of them is
  // read.
  for (int i = 0; i < 200000; ++i) flood += "NOOP\r\n";
  // Sending needs its own thread because it blocks once the server stops reading. The thread is
  // declared after client and flood, so it is joined before they are destroyed.
  std::jthread sender([&] {
    try {
      client->SendRaw(flood);
    } catch (const std::exception&) {
      // The server hung up mid-flood.
    }
  });
  // A second client that does behave: it must still get its 421 although the first one is stuck.
  auto greeted = Connect();
  ::usleep(300000);  // long enough for the replies to fill the connection
  // Run apart from the test thread, so that the wait for the stop can be given a limit.
  auto stop = std::async(std::launch::async, [this] { server_->SetActive(false); });
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("421 Service not available, closing control connection.", greeted->ReadLine());
}

TEST_F(ServerTest, ClientsThatVanishAtAnyPointLeaveNoTrace) {
  const size_t fds_before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    FtpTestClient client(port_);
    // By turns a client leaves without reading anything, after the greeting, or in the middle of a
    // line.
    if (i % 3 == 1) client.ReadLine();
    if (i % 3 == 2) client.SendRaw("USER someb");  // reset in the middle of a line
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    struct linger hard {
      1, 0
    };
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  auto survivor = Connect();
  EXPECT_EQ("200 NOOP Command successful.", survivor->Command("NOOP"));
  survivor.reset();
  // The server notices a lost client some time after it has gone, so the count is given up to a
  // second to reach 0.
  for (int i = 0; i < 100 && server_->SessionCount() > 0; ++i) ::usleep(10000);
  EXPECT_EQ(0u, server_->SessionCount());
  // The finished connection threads are joined when the next client comes.
  auto next = Connect();
  next.reset();
  for (int i = 0; i < 100 && OpenDescriptors() != fds_before + 0; ++i) ::usleep(10000);
  EXPECT_EQ(fds_before, OpenDescriptors());
}

// A connection that ended by an error used to end without a word anywhere:
// the program is told why, and only then; a QUIT, a close between commands
// and a stop are no errors.
TEST_F(ServerTest, WhyAConnectionEndedByAnErrorIsReported) {
  std::mutex reasons_lock;
  std::condition_variable reported;
  std::vector<std::string> reasons;
  // Set before Restart and holding references to locals, so the server must be off before the test
  // returns. The prefix is added only for a session that is still marked as logged in when the
  // error is reported.
  server_.events.connection_failed = [&](FtpSession& session, const std::string& reason) {
    std::scoped_lock lock(reasons_lock);
    reasons.push_back((session.authenticated_ ? "alice: " : "") + reason);
    reported.notify_all();
  };
  Restart();
  // Two endings that must not be reported: a QUIT, and a close with no command begun.
  LoggedIn()->Command("QUIT");
  Connect().reset();
  auto half_line = LoggedIn();
  half_line->SendRaw("NOOP\r\nUSER half-a-li");
  // This reply shows that the server is already past the first line, so the close that follows
  // falls within the second.
  EXPECT_EQ("200 NOOP Command successful.", half_line->ReadLine());
  half_line.reset();
  {
    std::unique_lock lock(reasons_lock);
    ASSERT_TRUE(
        reported.wait_for(lock, std::chrono::seconds(10), [&] { return !reasons.empty(); }));
  }
  auto stopped = LoggedIn();
  // The third ending that is no error. With the server stopped no further report can come, so the
  // list is final and exactly one entry is expected.
  server_->SetActive(false);
  std::scoped_lock lock(reasons_lock);
  ASSERT_EQ(1u, reasons.size());
  EXPECT_NE(std::string::npos, reasons.front().find("alice: ")) << reasons.front();
  // Longer than the bare prefix, so there is a reason text behind it.
  EXPECT_GT(reasons.front().size(), std::string("alice: ").size()) << reasons.front();
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<FtpTestClient>> clients;
  // All are opened before the first greeting is read, so the server has to hold the 300
  // connections at the same time.
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<FtpTestClient>(port_));
  for (auto& client : clients) EXPECT_EQ("220 ZUNDAQuillbox ready.", client->ReadLine());
  for (auto& client : clients) client->Send("NOOP");
  for (auto& client : clients) EXPECT_EQ("200 NOOP Command successful.", client->ReadLine());
}

TEST_F(ServerTest, RestartKeepsTheCommandTableBuiltOnce) {
  const size_t entries = server_->MainCommands().Items().size();
  server_->SetActive(false);
  server_->SetActive(false);  // a second switch-off does nothing
  server_->SetActive(true);
  server_->SetActive(true);  // nor a second switch-on
  // The same number as before, so switching off and on did not register the commands a second
  // time.
  EXPECT_EQ(entries, server_->MainCommands().Items().size());
  EXPECT_NE(nullptr, server_->MainCommands().Find("GETUSERRIGHT"));
}

TEST_F(ServerTest, TakenPortFailsTheStartAndALaterStartWorks) {
  ScriptedEvents events;
  FtpServerOptions options;
  // The port the fixture's server is listening on, so the first start has to fail.
  options.bindings_.push_back(SocketBinding{"127.0.0.1", port_});
  FtpServer second(options, events);
  try {
    second.SetActive(true);
    ADD_FAILURE() << "bound a taken port";
  } catch (const std::exception& error) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", error.what());
  }
  // The failed start leaves the server off, and the same object can be started once the port is
  // free.
  EXPECT_FALSE(second.Active());
  server_->SetActive(false);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
  FtpTestClient client(port_);
  // Only the code is compared, because this server was not given the fixture's greeting text.
  EXPECT_EQ("220 ", client.ReadLine().substr(0, 4));
}

// A server nobody gave a binding listens nowhere, rather than on every interface.
TEST(ServerBindingTest, NoBindingNoListener) {
  ScriptedEvents events;
  FtpServer server(FtpServerOptions{}, events);
  try {
    server.SetActive(true);
    ADD_FAILURE() << "switched on without a binding";
  } catch (const std::exception& error) {
    EXPECT_STREQ(kNoBindingText, error.what());
  }
  EXPECT_FALSE(server.Active());
  // Without a listener the port is reported as 0.
  EXPECT_EQ(0, server.BoundPort());
}

}  // namespace
}  // namespace quillbox::ftp
