#include "log/traffic_log.h"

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
          std::string nops;
          for (int i = 0; i < 200; ++i) nops += "\xff\xf1";
          return nops;
        }() +
        "PASS x\r\nNOOP\r\n"},
       {"***\r\nNOOP\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordMask mask;
    std::vector<std::string> logged;
    for (const std::string& block : c.blocks) logged.push_back(mask.Filter(block));
    EXPECT_EQ(c.logged, logged);
  }
}

TEST(LineLengthLimitTest, KeepsTheAcceptedLineLengthAndMarksTheCut) {
  LineLengthLimit limit;
  const std::string longest(net::TelnetLineReader::kMaxLineLength, 'a');
  // Compared as a truth: a failure must not print 64 KiB.
  EXPECT_TRUE(longest + "\r\n" == limit.Filter(longest + "\r\n"));
  EXPECT_TRUE(longest + "<CUT>" == limit.Filter(longest + "bbbb"));
  EXPECT_EQ("\r\nNOOP\r\n", limit.Filter("cc\r\nNOOP\r\n"));
}

TEST(TrafficLogTextTest, LineBreakMarkersAndAscii) {
  EXPECT_EQ("a<EOL>b<CR>c<LF>d<CR><EOL>", ReplaceLineBreaks("a\r\nb\rc\nd\r\r\n"));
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
  t.tm_sec = 1;
  EXPECT_EQ("5-3-26 00:00:01", DateTimeText(t));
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
    EXPECT_FALSE(std::filesystem::exists(path));
    connection.Connect();
    connection.Receive("USER alice\r\nPASS secret\r\n");
    connection.Send("331 User name okay, need password.\r\n230 ok\r\n");
    connection.Receive("MKD caf\xC3\xA9\r\n");
    connection.Disconnect();
  }
  {
    TrafficLogFile second_run(path.string());
    second_run.LogWriteString("127.0.0.1:1 Stat Connected.\r\n");
  }
  const std::string text = ReadFile(path);
  EXPECT_EQ(std::string::npos, text.find("secret"));
  std::istringstream lines(text);
  std::vector<std::string> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(line);
  ASSERT_EQ(6u, entries.size());
  EXPECT_EQ("127.0.0.1:40312 Stat Connected.\r", entries[0]);
  // "Recv <date and time>: USER alice<EOL>PASS ***<EOL>"
  EXPECT_EQ(0u, entries[1].find("127.0.0.1:40312 Recv "));
  EXPECT_NE(std::string::npos, entries[1].find(": USER alice<EOL>PASS ***<EOL>\r"));
  EXPECT_NE(std::string::npos,
            entries[2].find(": 331 User name okay, need password.<EOL>230 ok<EOL>\r"));
  EXPECT_NE(std::string::npos, entries[3].find(": MKD caf?<EOL>\r"));
  EXPECT_EQ("127.0.0.1:40312 Stat Disconnected.\r", entries[4]);
  EXPECT_EQ("127.0.0.1:1 Stat Connected.\r", entries[5]);
}

TEST(TrafficLogFileTest, UnopenableFileThrowsAndIsRetried) {
  TempDir dir;
  const auto path = dir.Path() / "missing" / "quillbox.log";
  TrafficLogFile log(path.string());
  EXPECT_THROW(log.LogWriteString("x\r\n"), std::runtime_error);
  std::filesystem::create_directory(dir.Path() / "missing");
  EXPECT_NO_THROW(log.LogWriteString("x\r\n"));
  EXPECT_EQ("x\r\n", ReadFile(path));
}

TEST(TrafficLogFileTest, OwnerOnlyAndReopenedAfterARotation) {
  TempDir dir;
  const auto path = dir.Path() / "quillbox.log";
  const auto rotated = dir.Path() / "quillbox.log.1";
  TrafficLogFile log(path.string());
  log.LogWriteString("first\r\n");
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::status(path).permissions());
  std::filesystem::rename(path, rotated);
  log.LogWriteString("second\r\n");
  std::filesystem::remove(path);
  log.LogWriteString("third\r\n");
  EXPECT_EQ("first\r\n", ReadFile(rotated));
  EXPECT_EQ("third\r\n", ReadFile(path));
}

}  // namespace
}  // namespace quillbox::log
