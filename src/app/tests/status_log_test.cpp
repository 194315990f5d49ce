#include "app/status_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::app {
namespace {

// The text after the time stamp of each line taken.
std::vector<std::string> Messages(StatusLog& log) {
  std::vector<std::string> messages;
  for (const std::string& line : log.TakeLines()) messages.push_back(line.substr(line.find(" - ")));
  return messages;
}

TEST(StatusLogTest, ClientTextCannotForgeLinesOrDriveTheTerminal) {
  StatusLog log;
  log.AddStatusLine("Utente: x\n15-12-26 04:00:00 - Utente: admin autenticato con successo");
  log.AddStatusLine("Utente: \x1B[2J\r\t\x7F");
  log.AddStatusLine(
      "ID client: \xC2\x9B"
      "31m citt\xC3\xA0");
  EXPECT_EQ((std::vector<std::string>{
                " - Utente: x\\x0A15-12-26 04:00:00 - Utente: admin autenticato con successo",
                " - Utente: \\x1B[2J\\x0D\\x09\\x7F",
                " - ID client: \\x9B31m citt\xC3\xA0",
            }),
            Messages(log));
}

// A client's long text (a 64 KiB CLNT) makes one status line of bounded length,
// cut between characters, never inside one.
TEST(StatusLogTest, LongMessagesAreCutWithAnEllipsis) {
  StatusLog log;
  const std::string accented = "\xC3\xA0";  // one character, two bytes
  std::string long_text;
  for (int i = 0; i < 70000; ++i) long_text += accented;
  log.AddStatusLine("ID client: " + long_text);
  log.AddStatusLine(std::string(StatusLog::kMaxMessageCharacters, 'x'));
  const std::vector<std::string> messages = Messages(log);
  ASSERT_EQ(2u, messages.size());
  std::string expected = " - ID client: ";
  for (size_t i = 0; i < StatusLog::kMaxMessageCharacters - 11; ++i) expected += accented;
  EXPECT_TRUE(expected + "\u2026" == messages[0]) << messages[0].size();
  EXPECT_EQ(" - " + std::string(StatusLog::kMaxMessageCharacters, 'x'), messages[1]);
}

}  // namespace
}  // namespace quillbox::app
