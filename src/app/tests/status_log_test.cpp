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

}  // namespace
}  // namespace quillbox::app
