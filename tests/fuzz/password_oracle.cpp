#include "tests/fuzz/password_oracle.h"

#include "log/traffic_log.h"
#include "net/telnet_line_reader.h"

namespace quillbox::fuzz {
namespace {

// Shorter runs turn up in any text by chance.
constexpr size_t kShortestRun = 4;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool Recognisable(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '<' && c != '>' && c != '*' && c != '?';
}

// The runs of a password the log could show unchanged.
std::vector<std::string_view> RecognisableRuns(std::string_view password) {
  std::vector<std::string_view> runs;
  size_t begin = 0;
  for (size_t i = 0; i <= password.size(); ++i) {
    if (i < password.size() && Recognisable(static_cast<unsigned char>(password[i]))) continue;
    if (i - begin >= kShortestRun) runs.push_back(password.substr(begin, i - begin));
    begin = i + 1;
  }
  return runs;
}

// The passwords of the lines the server runs as PASS, and everything else the client
// sent, as the log would show it, with each password left out.
struct SentText {
  std::vector<std::string> passwords;
  std::string other;
};

SentText SplitPasswords(std::string_view stream, const PassLineTest& is_pass) {
  SentText text;
  std::string raw_other;
  net::TelnetLineReader reader;
  size_t line_start = 0;
  // Where the line was last taken back to nothing by Telnet's erase or interrupt
  // commands: what came before is not part of the line the server runs.
  size_t line_restart = 0;
  std::string password;
  for (size_t i = 0; i < stream.size(); ++i) {
    const auto result = reader.Feed(static_cast<unsigned char>(stream[i]));
    reader.Reply().clear();
    if (result == net::TelnetLineReader::Result::More) {
      if (reader.Line().empty()) line_restart = i + 1;
      continue;
    }
    if (result == net::TelnetLineReader::Result::Line && is_pass(reader.Line(), &password)) {
      text.passwords.push_back(password);
      raw_other.append(stream.substr(line_start, line_restart - line_start));
      raw_other += "PASS \x01\r\n";
    } else {
      raw_other.append(stream.substr(line_start, i + 1 - line_start));
    }
    reader.Reset();
    line_start = line_restart = i + 1;
  }
  raw_other.append(stream.substr(line_start));
  text.other = log::ToSevenBitAscii(log::ReplaceLineBreaks(raw_other));
  return text;
}

}  // namespace

std::string LoggedReceived(const std::string& log) {
  std::string received;
  size_t begin = 0;
  for (size_t end; (end = log.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    const std::string_view entry = std::string_view(log).substr(begin, end - begin);
    const size_t recv = entry.find(" Recv ");
    if (recv == std::string_view::npos) continue;
    const size_t colon = entry.find(": ", recv);
    if (colon == std::string_view::npos) continue;
    received.append(entry.substr(colon + 2));
    received.push_back('\x01');
  }
  return received;
}

std::vector<std::string> LeakedPasswords(std::string_view sent, const std::string& logged,
                                         const PassLineTest& is_pass) {
  std::vector<std::string> leaks;
  const SentText text = SplitPasswords(sent, is_pass);
  for (const std::string& password : text.passwords) {
    for (const std::string_view run : RecognisableRuns(password)) {
      if (Contains(logged, run) && !Contains(text.other, run)) {
        leaks.push_back("the traffic log holds a password given with PASS: " + std::string(run));
      }
    }
  }
  return leaks;
}

}  // namespace quillbox::fuzz
