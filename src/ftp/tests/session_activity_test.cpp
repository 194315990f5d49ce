/*
 * Checks the record a connection keeps of its current work and the snapshot that Read takes of it.
 * The tests write as a connection would, with user, command, transfer and bytes, and compare the
 * fields of the snapshot.
 */
#include "ftp/control/session_activity.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

TEST(SessionActivityTest, CommandsAreShownAsSentSaveForPasswords) {
  struct Case {
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"RETR file.txt", "RETR file.txt"},
      {"PASS s3cret", "PASS ***"},
      {"pass  s3cret", "PASS ***"},
      {"CWD " + std::string(500, 'a'), "CWD " + std::string(116, 'a')},
  };
  SessionActivity activity(7, 4242);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    activity.SetCommand(c.line);
    EXPECT_EQ(c.shown, activity.Read().command);
  }
  activity.ClearCommand();
  EXPECT_EQ("", activity.Read().command);
  EXPECT_EQ(7u, activity.Read().id);
  EXPECT_EQ(4242, activity.Read().client_port);
}

// Bytes count for the transfer that runs, from its start; between transfers none show.
TEST(SessionActivityTest, BytesBelongToTheTransferThatRuns) {
  SessionActivity activity(1, 1);
  // No transfer runs yet, so these 100 bytes are dropped and do not appear in the 15 counted
  // below.
  activity.AddBytes(100);
  EXPECT_EQ(0, activity.Read().bytes_moved);
  activity.BeginTransfer("/a");
  activity.AddBytes(10);
  activity.AddBytes(5);
  EXPECT_EQ(15, activity.Read().bytes_moved);
  EXPECT_EQ("/a", activity.Read().file);
  activity.EndTransfer();
  EXPECT_EQ(0, activity.Read().bytes_moved);
  activity.BeginTransfer("/b");
  EXPECT_EQ(0, activity.Read().bytes_moved);
}

// The connection's thread writes while a view reads, neither waiting (run under
// the thread sanitizer too).
TEST(SessionActivityTest, ReadsWhileTheConnectionWrites) {
  SessionActivity activity(1, 1);
  // Declared after the activity, so the jthread joins in its destructor before the activity goes
  // away.
  std::jthread writer([&activity] {
    for (int i = 0; i < 2000; ++i) {
      // Switching between a name and an empty string makes a half-written user visible: a read
      // must give one or the other.
      activity.SetUser(i % 2 == 0 ? "anna" : "");
      activity.SetCommand("NOOP");
      activity.BeginTransfer("/f");
      activity.AddBytes(1);
      activity.EndTransfer();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const ConnectionInfo info = activity.Read();
    EXPECT_TRUE(info.user.empty() || info.user == "anna");
  }
}

}  // namespace
}  // namespace quillbox::ftp
