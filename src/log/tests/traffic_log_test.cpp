/*
 * Tests the traffic log from its text filters up to the file on disk. The filters (password mask,
 * line length limit, reply condenser) keep state between calls, so they are fed the same text cut
 * at different places. The file tests write through TrafficLogConnection or straight to
 * TrafficLogFile and read the result back, covering lazy creation, rotation, failed opens, the
 * per-connection budget, escaping and file permissions.
 */
#include "log/traffic_log.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "log/date_time_text.h"
#include "tests/support/temp_dir.h"

namespace quillbox::log {
namespace {

using quillbox::test_support::TempDir;

// Reads in binary so that the \r\n endings reach the comparisons unchanged. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(PasswordMaskTest, MasksWhateverFollowsPassOnItsLine) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> logged;  // per block; "" means no entry
  };
  // The expected lists show when text is released. Byte by byte, "P", "A", "S" log nothing until
  // the fourth letter settles the word and "PASS" comes out whole; the first password byte gives
  // "***" and later ones nothing; the CR is held until the LF proves it ends the line. Ordinary
  // words such as NOOP are held in the same way.
  const Case cases[] = {
      {"whole command", {"PASS secret\r\n"}, {"PASS ***\r\n"}},
      {"lower case", {"pass secret\r\n"}, {"pass ***\r\n"}},
      {"USER and PASS in one block",
       {"USER alice\r\nPASS secret\r\nNOOP\r\n"},
       {"USER alice\r\nPASS ***\r\nNOOP\r\n"}},
      {"one byte at a time",
       {"P", "A", "S", "S", " ", "s", "e", "c", "\r", "\n", "N", "O", "O", "P", "\r\n"},
       {"", "", "", "PASS", " ", "***", "", "", "", "\r\n", "", "", "", "NOOP", "\r\n"}},
      {"split after the blank", {"PASS ", "secret\r\n"}, {"PASS ", "***\r\n"}},
      {"split inside the word",
       {"PA", "SS secret", "\r\nNOOP\r\n"},
       {"", "PASS ***", "\r\nNOOP\r\n"}},
      {"CR inside the password is masked", {"PASS a\rb\r\n"}, {"PASS ***\r\n"}},
      {"held CR then more password", {"PASS a\r", "b\r\n"}, {"PASS ***", "\r\n"}},
      {"a lone LF does not end the line", {"PASS a\nNOOP\r\n"}, {"PASS ***\r\n"}},
      {"empty password", {"PASS \r\n"}, {"PASS \r\n"}},
      {"PASS not at the line start", {"XPASS secret\r\n"}, {"XPASS secret\r\n"}},
      {"short commands", {"PWD\r\nCDUP\r\n"}, {"PWD\r\nCDUP\r\n"}},
      // The server may take each of these for PASS, or echo it in an error
      // reply: the bytes after the word are never logged.
      {"no blank after the word", {"PASSx\r\n"}, {"PASS***\r\n"}},
      {"tab after the word", {"PASS\tx\r\n"}, {"PASS***\r\n"}},
      {"blank before the word", {" PASS x\r\n"}, {" PASS ***\r\n"}},
      {"Telnet NOP inside the word", {"PA\xff\xf1SS x\r\n"}, {"PA\xff\xf1SS ***\r\n"}},
      {"Telnet erase-line before it", {"NOOP\xff\xf8PASS x\r\n"}, {"NOOP\xff\xf8PASS ***\r\n"}},
      {"Telnet erase-character turns it into PASS",
       {"PASX\xff\xf7S x\r\n"},
       {"PASX\xff\xf7S ***\r\n"}},
      {"endless Telnet bytes before a word",
       {std::string(100, ' ') +
        [] {
          // Together with the 100 blanks this puts 500 bytes before the word. The mask does not
          // hold that much back: it replaces the whole line with "***", and the next line is
          // logged normally.
          std::string nops;
          for (int i = 0; i < 200; ++i) nops += "\xff\xf1";
          return nops;
        }() +
        "PASS x\r\nNOOP\r\n"},
       {"***\r\nNOOP\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mask for each case, as a half-read word or an open password line would carry over;
    // the blocks of one case share it for that same reason.
    PasswordMask mask;
    std::vector<std::string> logged;
    for (const std::string& block : c.blocks) logged.push_back(mask.Filter(block));
    // Comparing block by block, not the joined text, also catches output that is right but
    // released too early or too late.
    EXPECT_EQ(c.logged, logged);
  }
}

TEST(LineLengthLimitTest, KeepsTheAcceptedLineLengthAndMarksTheCut) {
  LineLengthLimit limit;
  const std::string longest(net::TelnetLineReader::kMaxLineLength, 'a');
  // Compared as a truth: a failure must not print 64 KiB.
  EXPECT_TRUE(longest + "\r\n" == limit.Filter(longest + "\r\n"));
  // The line break in the call before started a new count, so the full length fits again and only
  // the four b's are replaced by the marker.
  EXPECT_TRUE(longest + "<CUT>" == limit.Filter(longest + "bbbb"));
  // The cut line is still open: "cc" is dropped without a second marker, and the line break ends
  // the cut so that NOOP passes.
  EXPECT_EQ("\r\nNOOP\r\n", limit.Filter("cc\r\nNOOP\r\n"));
}

TEST(TrafficLogTextTest, LineBreakMarkersAndAscii) {
  // A CR counts as part of a line break only when an LF follows directly, so in "d\r\r\n" the
  // first is a lone <CR> and the second belongs to <EOL>.
  EXPECT_EQ("a<EOL>b<CR>c<LF>d<CR><EOL>", ReplaceLineBreaks("a\r\nb\rc\nd\r\r\n"));
  // A valid multi-byte character gives one question mark, whether it takes two bytes (C3 A9) or
  // three (E2 82 AC); the stray FF gives one too.
  EXPECT_EQ("caf? na?ve ? ?", ToSevenBitAscii("caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC \xFF"));
  EXPECT_EQ("??", ToSevenBitAscii("\xC3\xC3"));  // broken sequences: one ? per byte
}

TEST(DateTimeTextTest, MidnightHasTheDateAlone) {
  std::tm t{};
  t.tm_mday = 5;
  t.tm_mon = 2;
  t.tm_year = 126;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 2;
  EXPECT_EQ("5-3-26 09:07:02", DateTimeText(t));
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  EXPECT_EQ("5-3-26", DateTimeText(t));
  // One second past midnight is enough to bring the clock part back, with its zero hours and
  // minutes.
  t.tm_sec = 1;
  EXPECT_EQ("5-3-26 00:00:01", DateTimeText(t));
  // Year 100 is 2000, and 2000 % 100 = 0 must still print as two digits.
  t.tm_year = 100;
  t.tm_mday = 31;
  t.tm_mon = 11;
  EXPECT_EQ("31-12-00 00:00:01", DateTimeText(t));
}

TEST(TrafficLogFileTest, EntriesAppendAndNoFileUntilTheFirst) {
  TempDir dir;
  const auto path = dir.Path() / "quillbox.log";
  {
    TrafficLogFile log(path.string());
    TrafficLogConnection connection(log, "127.0.0.1:40312");
    // Neither constructor creates the file; the first entry, from Connect, does.
    EXPECT_FALSE(std::filesystem::exists(path));
    connection.Connect();
    connection.Receive("USER alice\r\nPASS secret\r\n");
    connection.Send("331 User name okay, need password.\r\n230 ok\r\n");
    connection.Receive("MKD caf\xC3\xA9\r\n");
    connection.Disconnect();
  }
  {
    // A second log on the same path stands for a restart and must append, not truncate.
    TrafficLogFile second_run(path.string());
    second_run.LogWriteString("127.0.0.1:1 Stat Connected.\r\n");
  }
  const std::string text = ReadFile(path);
  EXPECT_EQ(std::string::npos, text.find("secret"));
  std::istringstream lines(text);
  std::vector<std::string> entries;
  // getline splits at the LF and leaves the CR, which is why the expected entries end in "\r".
  for (std::string line; std::getline(lines, line);) entries.push_back(line);
  // Five entries from the first run and one from the second. The two-line reply counts once,
  // because its inner line breaks became <EOL>.
  ASSERT_EQ(6u, entries.size());
  EXPECT_EQ("127.0.0.1:40312 Stat Connected.\r", entries[0]);
  // "Recv <date and time>: USER alice<EOL>PASS ***<EOL>"
  EXPECT_EQ(0u, entries[1].find("127.0.0.1:40312 Recv "));
  // The date and time vary from run to run, so only the parts before and after them are compared.
  EXPECT_NE(std::string::npos, entries[1].find(": USER alice<EOL>PASS ***<EOL>\r"));
  EXPECT_NE(std::string::npos,
            entries[2].find(": 331 User name okay, need password.<EOL>230 ok<EOL>\r"));
  EXPECT_NE(std::string::npos, entries[3].find(": MKD caf?<EOL>\r"));
  EXPECT_EQ("127.0.0.1:40312 Stat Disconnected.\r", entries[4]);
  EXPECT_EQ("127.0.0.1:1 Stat Connected.\r", entries[5]);
}

// A log that cannot be opened never ends a session: the entry is dropped, the
// problem told once, the open tried again at the next entry, and the recovery told.
// (It used to throw into the connection thread, which closed every connection.)
TEST(TrafficLogFileTest, UnopenableFileIsToldOnceAndRetried) {
  TempDir dir;
  // The parent directory does not exist, so the open fails until the test creates it.
  const auto path = dir.Path() / "missing" / "quillbox.log";
  TrafficLogFile log(path.string());
  std::vector<std::string> problems;
  log.SetProblemHandler([&problems](const std::string& problem) { problems.push_back(problem); });
  EXPECT_NO_THROW(log.LogWriteString("x\r\n"));
  EXPECT_NO_THROW(log.LogWriteString("y\r\n"));
  ASSERT_EQ(1u, problems.size());
  EXPECT_NE(std::string::npos, problems[0].find(path.string())) << problems[0];
  std::filesystem::create_directory(dir.Path() / "missing");
  log.LogWriteString("z\r\n");
  // Only the third entry is there: those that failed were dropped, not queued for later.
  EXPECT_EQ("z\r\n", ReadFile(path));
  // Recovery is reported through the same handler as an empty string.
  EXPECT_EQ((std::vector<std::string>{problems[0], ""}), problems);
}

// A rotation whose new file cannot be made (no inodes left, a directory in the
// way): entries go on into the file moved away until the name can be opened again.
TEST(TrafficLogFileTest, AFailedReopenKeepsWritingTheOldFile) {
  TempDir dir;
  const auto path = dir.Path() / "quillbox.log";
  const auto rotated = dir.Path() / "quillbox.log.1";
  TrafficLogFile log(path.string());
  std::vector<std::string> problems;
  log.SetProblemHandler([&problems](const std::string& problem) { problems.push_back(problem); });
  log.LogWriteString("first\r\n");
  std::filesystem::rename(path, rotated);
  // A directory under the log's name makes the open fail whatever rights the test runs with.
  std::filesystem::create_directory(path);
  log.LogWriteString("second\r\n");
  log.LogWriteString("third\r\n");
  EXPECT_EQ("first\r\nsecond\r\nthird\r\n", ReadFile(rotated));
  // Both later entries met the failed open, but the problem is told only once.
  EXPECT_EQ(1u, problems.size());
  std::filesystem::remove(path);
  log.LogWriteString("fourth\r\n");
  EXPECT_EQ("fourth\r\n", ReadFile(path));
  // The second report is the recovery, made when the fourth entry could open the name again.
  EXPECT_EQ(2u, problems.size());
}

TEST(ReplyCondenserTest, LongMultiLineRepliesShowTheirStartAndACount) {
  // Builds a multi-line reply: "211-" opens it, and it ends at the line that starts with the same
  // code and a blank.
  const auto reply = [](size_t inner_lines) {
    std::string text = "211-Status of /:\r\n";
    for (size_t i = 0; i < inner_lines; ++i) text += " line " + std::to_string(i) + "\r\n";
    return text + "211 End of status\r\n";
  };
  struct Case {
    size_t inner_lines;
    size_t shown_inner;
    const char* marker;  // "" for none
  };
  // The opening line counts towards kShownLines, hence one inner line less is shown; the closing
  // line is always shown. With 2000 inner lines, 39 are shown and 2000 - 39 = 1961 are counted in
  // the marker.
  const Case cases[] = {
      {0, 0, ""},
      {ReplyCondenser::kShownLines - 1, ReplyCondenser::kShownLines - 1, ""},
      {ReplyCondenser::kShownLines, ReplyCondenser::kShownLines - 1,
       "(... 1 more lines of this reply)\r\n"},
      {2000, ReplyCondenser::kShownLines - 1, "(... 1961 more lines of this reply)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner_lines);
    // The last size is larger than the longest reply, so it passes everything in one call; the
    // others split codes and line ends between calls.
    for (const size_t block : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(block);
      ReplyCondenser condenser;
      // The one-line reply at the end shows that the condenser returns to normal after a long
      // reply.
      const std::string text = reply(c.inner_lines) + "200 NOOP\r\n";
      std::string logged;
      for (size_t at = 0; at < text.size(); at += block) {
        logged += condenser.Filter(std::string_view(text).substr(at, block));
      }
      std::string expected = "211-Status of /:\r\n";
      for (size_t i = 0; i < c.shown_inner; ++i) expected += " line " + std::to_string(i) + "\r\n";
      expected += c.marker;
      expected += "211 End of status\r\n200 NOOP\r\n";
      EXPECT_EQ(expected, logged);
    }
  }
  // A line that only looks like the end of another code does not end the reply.
  ReplyCondenser condenser;
  EXPECT_EQ("211-a\r\n 212 b\r\n212 c\r\n211 d\r\n",
            condenser.Filter("211-a\r\n 212 b\r\n212 c\r\n211 d\r\n"));
}

// What one connection makes the server write is bounded: a little before login,
// more once logged in; past it, one entry says so and the close is still logged.
TEST(TrafficLogFileTest, EachConnectionHasABudget) {
  TempDir dir;
  const auto path = dir.Path() / "quillbox.log";
  TrafficLogFile log(path.string());
  const std::string junk = std::string(1000, 'j') + "\r\n";
  {
    TrafficLogConnection connection(log, "127.0.0.1:1");
    // About 1 MB is offered against a budget of 65536 bytes, so it runs out early in the loop.
    for (int i = 0; i < 1000; ++i) {
      connection.Receive(junk);
      connection.Send("500 'JJJJ...': command not understood.\r\n");
    }
    connection.Disconnect();
  }
  const std::string before_login = ReadFile(path);
  // The 4096 bytes leave room for what is still written around the limit, such as the notice and
  // the close entry.
  EXPECT_LT(before_login.size(), TrafficLogConnection::kBudgetBeforeLogin + 4096);
  EXPECT_NE(std::string::npos, before_login.find("127.0.0.1:1 Stat Log budget of this connection "
                                                 "(65536 bytes) used up"));
  EXPECT_NE(std::string::npos, before_login.find("127.0.0.1:1 Stat Disconnected."));

  // Removing the file makes the log start a new one, so the last check sees only the second
  // connection's entries.
  std::filesystem::remove(path);
  TrafficLogConnection logged_in(log, "127.0.0.1:2");
  logged_in.Receive("USER a\r\nPASS b\r\n");
  // The login is visible to the log only through the traffic: the 230 reply is what allows the
  // larger budget.
  logged_in.Send("331 ok\r\n230 User logged in.\r\n");
  // The same 1 MB that used up the first budget must now fit without a notice.
  for (int i = 0; i < 1000; ++i) logged_in.Receive(junk);
  EXPECT_EQ(std::string::npos, ReadFile(path).find("budget"));
}

TEST(TrafficLogFileTest, ControlCharactersAreEscaped) {
  TempDir dir;
  const auto path = dir.Path() / "quillbox.log";
  TrafficLogFile log(path.string());
  TrafficLogConnection connection(log, "127.0.0.1:1");
  const char line[] = "NOOP \x1B[2J\0\b\v\f\t\x7F\r\n";
  // The length is passed explicitly because the line holds a zero byte, where a plain C string
  // would end; the - 1 leaves out the terminator.
  connection.Receive(std::string_view(line, sizeof line - 1));
  const std::string text = ReadFile(path);
  // The tab is escaped like the other control characters, while the line end becomes <EOL> and is
  // not escaped.
  EXPECT_NE(std::string::npos, text.find(": NOOP \\x1B[2J\\x00\\x08\\x0B\\x0C\\x09\\x7F<EOL>\r\n"))
      << text;
  EXPECT_EQ(std::string::npos, text.find('\0'));
}

TEST(TrafficLogFileTest, OwnerOnlyAndReopenedAfterARotation) {
  TempDir dir;
  const auto path = dir.Path() / "quillbox.log";
  const auto rotated = dir.Path() / "quillbox.log.1";
  TrafficLogFile log(path.string());
  log.LogWriteString("first\r\n");
  // Compared for equality, so a single extra bit for group or others fails the test.
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::status(path).permissions());
  // The log still has the old file open here; the next entry must notice that the name no longer
  // leads to it and create a new file.
  std::filesystem::rename(path, rotated);
  log.LogWriteString("second\r\n");
  std::filesystem::remove(path);
  log.LogWriteString("third\r\n");
  EXPECT_EQ("first\r\n", ReadFile(rotated));
  // "second" went into the file that was removed, so the newest file holds "third" alone.
  EXPECT_EQ("third\r\n", ReadFile(path));
}

}  // namespace
}  // namespace quillbox::log
