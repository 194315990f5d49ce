/*
 * Checks how the FTP server reads, writes and applies file times and permission numbers. Two plain
 * tests call ParseFileTime and FormatFileTime directly; the fixture's tests send command lines to
 * a running server over a client connection. The fixture's handlers put what they are handed in a
 * list, and the test takes that list after a reply, so one table row checks both the text the
 * client sees and the arguments the handler got. The list is shared with the server's threads and
 * is therefore locked.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/control/ftp_server.h"
#include "ftp/data/file_time.h"
#include "ftp/tests/ftp_test_client.h"
#include "ftp/tests/scripted_events.h"

namespace quillbox::ftp {
namespace {

using namespace std::chrono;
using testing::FtpTestClient;
using testing::ScriptedEvents;
using testing::TestServer;

TEST(FileTimeTest, TimeStampsThatParse) {
  struct Case {
    const char* text;
    sys_seconds time;
  };
  // The rows reach both ends of the range, years 1 and 9999, and cross the epoch: one second
  // before 1970 is -1, so a negative count is a valid time and cannot serve as a mark for failure.
  const Case cases[] = {
      {"19700101000000", sys_seconds(0s)},
      {"20240229235959", sys_days(2024y / 2 / 29) + 23h + 59min + 59s},
      {"20260305090702", sys_days(2026y / 3 / 5) + 9h + 7min + 2s},
      {"20260305090702.5", sys_days(2026y / 3 / 5) + 9h + 7min + 2s},  // fraction dropped
      {"20260305090702.123", sys_days(2026y / 3 / 5) + 9h + 7min + 2s},
      {"19691231235959", sys_seconds(-1s)},
      {"00010101000000", sys_days(1y / 1 / 1)},
      {"99991231235959", sys_days(9999y / 12 / 31) + 23h + 59min + 59s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseFileTime(c.text);
    // ASSERT, not EXPECT, because the lines after it dereference the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(c.time, *parsed);
    // The first 14 characters are the stamp without its fraction, so "20260305090702.5" must
    // format back to "20260305090702".
    EXPECT_EQ(std::string(c.text).substr(0, 14), FormatFileTime(*parsed));
  }
}

// Most texts break a single rule: 13 or 15 digits, month 13, day 0, 30 February, 29 February in a
// common year, hour 24, minute 60, second 60, year 0. "+2026030509070" and "2026030509070x" have
// the right length of 14, so a length check alone would let them through. A dot needs a digit
// after it.
TEST(FileTimeTest, TimeStampsThatDoNot) {
  for (const char* text :
       {"", "2026030509070", "202603050907021", "20261305090702", "20260005090702",
        "20260230090702", "20230229000000", "20260305240000", "20260305096000", "20260305090760",
        "00000101000000", "2026030509070x", "+2026030509070", "20260305090702.", "20260305090702.x",
        "20260305090702,5", " 20260305090702"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFileTime(text).has_value());
  }
}

// A server whose file-time and CHMOD events record what they are handed and
// refuse "/missing" as a handler would.
class FileTimeCommandsTest : public ::testing::Test {
 protected:
  // The handlers are in place before Start, so the first connection already meets them. The
  // greeting is read at the end; left unread, it would be taken for the reply to the first
  // command.
  void SetUp() override {
    ScriptedEvents& events = server_.events;
    events.check_login = [](FtpSession&, const std::string&, const std::string&) { return true; };
    events.change_directory = [](FtpSession&, const std::string&) {};
    events.file_date = [this](FtpSession&, const std::string& name) -> sys_seconds {
      // Recorded before the throw, so a refused call still leaves its event and a "/missing" row
      // can expect both the 550 and the path.
      Record("date " + name);
      if (name == "/missing") throw std::runtime_error("File not found.");
      return sys_days(2026y / 3 / 5) + 9h + 7min + 2s;
    };
    // The event holds the time asked for, while the return value is the time the file got. For
    // year 9999 the event therefore ends in 99991231235959 and the MFMT reply shows
    // 24460510223855.
    events.set_modified_time = [this](FtpSession&, const std::string& name,
                                      sys_seconds modified) -> sys_seconds {
      Record("set " + name + " " + FormatFileTime(modified));
      if (name == "/missing") throw std::runtime_error("File not found.");
      if (name == "/locked") throw std::runtime_error("Permission denied.");
      // A file system whose times end in 2446, as ext4's do.
      return std::min(modified, sys_seconds(sys_days(2446y / 5 / 10) + 22h + 38min + 55s));
    };
    // The mode arrives as a number and is written in octal without a leading zero, so "0755" is
    // recorded as 755. A 32-bit value needs at most 11 octal digits, which fit the buffer with the
    // closing null.
    events.change_mode = [this](FtpSession&, const std::string& name, uint32_t mode) {
      char octal[16];
      std::snprintf(octal, sizeof octal, "%o", mode);
      Record("chmod " + name + " " + octal);
      if (name == "/missing") throw std::runtime_error("File not found.");
    };
    server_.Start();
    client_ = std::make_unique<FtpTestClient>(server_->BoundPort());
    client_->ReadLine();
  }

  // The replies are not checked here; a login that failed would show up as 530 in the caller's
  // first row. CWD sets the base for relative names: "file.txt" becomes /dir/file.txt and
  // "../up.txt" becomes /up.txt.
  void LogIn() {
    client_->Command("USER u");
    client_->Command("PASS p");
    client_->Command("CWD /dir");
  }

  void Record(const std::string& event) {
    std::scoped_lock lock(mutex_);
    events_.push_back(event);
  }
  // Hands over the list and empties it under one lock, so the next row starts with none. Call it
  // after reading the reply, when the handler for that command has already run.
  std::vector<std::string> TakeEvents() {
    std::scoped_lock lock(mutex_);
    return std::exchange(events_, {});
  }

  TestServer server_;
  std::unique_ptr<FtpTestClient> client_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// "SITE UTIME" without arguments gets 500 once logged in but 530 here, so the login is checked
// before the arguments are.
TEST_F(FileTimeCommandsTest, NothingBeforeLogin) {
  for (const char* line :
       {"MDTM a", "MFMT 20260305090702 a", "SITE CHMOD 644 a", "SITE UTIME 20260305090702 a",
        "SITE UTIME a 20260305090702 20260305090702 20260305090702 UTC", "SITE UTIME"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ("530 Not logged in.", client_->Command(line));
  }
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(FileTimeCommandsTest, RepliesAndWhatTheEventsAreHanded) {
  LogIn();
  struct Case {
    const char* line;
    // "" leaves the reply unchecked, as for "MDTM missing", where the point is the resolved path.
    const char* reply;
    const char* event;  // "" for none
  };
  // All rows share one session. Arguments are checked before the handler is called, so a 500 or
  // 501 row expects no event: 648 has a digit that is not octal and 10644 is above 7777, while
  // 4755 passes. In UTIME, three stamps and "UTC" at the end decide for the long form, even when
  // the path itself looks like a stamp, as 20000101000000 does. Month 13 gets 500 in the short
  // form but 501 in the long one; 30 February gets 501 in the short form.
  const Case cases[] = {
      {"MDTM file.txt", "213 20260305090702", "date /dir/file.txt"},
      {"mdtm /a b.txt", "213 20260305090702", "date /a b.txt"},
      {"MDTM ../up.txt", "213 20260305090702", "date /up.txt"},
      {"MDTM missing", "", "date /dir/missing"},
      {"MDTM /missing", "550 File not found.", "date /missing"},
      {"MDTM", "501 Invalid number of arguments MDTM", ""},
      {"MFMT 20200102030405 file.txt", "213 Modify=20200102030405; file.txt",
       "set /dir/file.txt 20200102030405"},
      {"MFMT 20200102030405.250 a b", "213 Modify=20200102030405; a b",
       "set /dir/a b 20200102030405"},
      {"MFMT 20200102030405 /missing", "550 File not found.", "set /missing 20200102030405"},
      // MFMT used to answer with the time asked for, not the one the file got.
      {"MFMT 99991231235959 file.txt", "213 Modify=24460510223855; file.txt",
       "set /dir/file.txt 99991231235959"},
      {"MFMT 20201302030405 file.txt", "501 Invalid time stamp: expected YYYYMMDDHHMMSS (UTC).",
       ""},
      {"MFMT 2020 file.txt", "501 Invalid time stamp: expected YYYYMMDDHHMMSS (UTC).", ""},
      {"MFMT 20200102030405", "501 Invalid number of arguments MFMT", ""},
      {"MFMT", "501 Invalid number of arguments MFMT", ""},
      {"SITE CHMOD 644 file.txt", "200 SITE CHMOD command successful.", "chmod /dir/file.txt 644"},
      {"site chmod 0755 /a b", "200 SITE CHMOD command successful.", "chmod /a b 755"},
      {"SITE CHMOD 4755 x", "200 SITE CHMOD command successful.", "chmod /dir/x 4755"},
      {"SITE CHMOD 644 /missing", "550 File not found.", "chmod /missing 644"},
      {"SITE CHMOD 648 x", "501 Invalid mode: permission numbers are octal, as 644 or 0755.", ""},
      {"SITE CHMOD 10644 x", "501 Invalid mode: permission numbers are octal, as 644 or 0755.", ""},
      {"SITE CHMOD -644 x", "501 Invalid mode: permission numbers are octal, as 644 or 0755.", ""},
      {"SITE CHMOD 644", "501 Invalid number of arguments CHMOD", ""},
      {"SITE CHMOD", "501 Invalid number of arguments CHMOD", ""},
      // The short form: the time (UTC), then the path, blanks and all.
      {"SITE UTIME 20200102030405 file.txt", "200 Date/time changed okay.",
       "set /dir/file.txt 20200102030405"},
      {"site utime 20200102030405 /a b.txt", "200 Date/time changed okay.",
       "set /a b.txt 20200102030405"},
      {"SITE UTIME 20200102030405 /missing", "550 File not found.", "set /missing 20200102030405"},
      {"SITE UTIME 20200102030405 /locked", "550 Permission denied.", "set /locked 20200102030405"},
      // ncftp's form: path, access, modification and creation times, "UTC";
      // only the modification time is set.
      {"SITE UTIME file.txt 20190101000000 20200102030405 20180101000000 UTC",
       "200 Date/time changed okay.", "set /dir/file.txt 20200102030405"},
      {"SITE UTIME /a  b c.txt 20190101000000 20200102030405 20180101000000 UTC",
       "200 Date/time changed okay.", "set /a  b c.txt 20200102030405"},
      {"SITE UTIME 20000101000000 20190101000000 20200102030405 20180101000000 utc",
       "200 Date/time changed okay.", "set /dir/20000101000000 20200102030405"},
      {"SITE UTIME /missing 20190101000000 20200102030405 20180101000000 UTC",
       "550 File not found.", "set /missing 20200102030405"},
      {"SITE UTIME /locked 20190101000000 20200102030405 20180101000000 UTC",
       "550 Permission denied.", "set /locked 20200102030405"},
      {"SITE UTIME f 20190101000000 20201302030405 20180101000000 UTC",
       "501 Invalid time stamp: expected YYYYMMDDHHMMSS (UTC).", ""},
      // A stamp the old check lets through but that names no real time.
      {"SITE UTIME 20200230030405 file.txt",
       "501 Invalid time stamp: expected YYYYMMDDHHMMSS (UTC).", ""},
      {"SITE UTIME 20200102240000 file.txt",
       "501 Invalid time stamp: expected YYYYMMDDHHMMSS (UTC).", ""},
      {"SITE UTIME 20200102030405", "501 Invalid number of arguments UTIME", ""},
      // What fails the old check is still a syntax error.
      {"SITE UTIME 20201302030405 file.txt",
       "500 'UTIME 20201302030405 file.txt': command not understood.", ""},
      {"SITE UTIME file.txt", "500 'UTIME file.txt': command not understood.", ""},
      {"SITE UTIME file.txt 20190101000000 20200102030405 UTC",
       "500 'UTIME file.txt 20190101000000 20200102030405 UTC': command not understood.", ""},
      {"SITE UTIME", "500 'UTIME': command not understood.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string reply = client_->Command(c.line);
    if (*c.reply != '\0') {
      EXPECT_EQ(c.reply, reply);
    }
    const std::vector<std::string> events = TakeEvents();
    if (*c.event == '\0') {
      EXPECT_TRUE(events.empty());
    } else {
      // Comparing with a list of exactly one event also catches a handler that is called twice.
      EXPECT_EQ(std::vector<std::string>{c.event}, events);
    }
  }
  // Had an earlier command sent a line too many, that line would be read here in place of the NOOP
  // reply.
  EXPECT_EQ("200 NOOP Command successful.", client_->Command("NOOP"));
}

TEST_F(FileTimeCommandsTest, FeatAndHelpOfferTheFileTimeCommands) {
  // FEAT and HELP are sent before LogIn because they need no login; SITE HELP further down does.
  client_->Send("FEAT");
  const std::vector<std::string> feat = client_->ReadReply().lines;
  // This fixture does not set has_compressor_, so there is no "MODE Z" line and no MODE among the
  // OPTS.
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
      " OPTS MLST;UTF8",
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
  EXPECT_EQ(expected, feat);
  EXPECT_EQ("214 Syntax: MDTM <sp> path-name", client_->Command("HELP MDTM"));
  EXPECT_EQ("214 Syntax: MFMT [ATime] [Path-name]<CRLF>", client_->Command("help mfmt"));
  // MFF has no event of its own: it stays hidden.
  EXPECT_EQ("502 Unknown command MFF.", client_->Command("HELP MFF"));
  client_->Send("HELP");
  std::string listed;
  // Joined into one string so that a name can be searched with a blank on both sides. An
  // unimplemented command is listed with a star, as "MAIL*", so finding " MDTM " also shows that
  // it is offered as working.
  for (const std::string& line : client_->ReadReply().lines) listed += line;
  for (const char* name : {" MDTM ", " MFMT "}) EXPECT_NE(std::string::npos, listed.find(name));
  EXPECT_EQ(std::string::npos, listed.find(" MFF "));
  LogIn();
  client_->Send("SITE HELP");
  EXPECT_EQ((std::vector<std::string>{"214-The following SITE commands are supported:",
                                      "214     CHMOD     UTIME     ZONE      "}),
            client_->ReadReply().lines);
}

}  // namespace
}  // namespace quillbox::ftp
