/*
 * Turns one fuzz input into a settings file, then puts the INI reader and writer through a round
 * trip. The readers first parse the raw file and their values are checked for range; one setting
 * is then written, and the file is compared line by line with its old text before the setting is
 * read back. Broken expectations are gathered as texts in a shared findings list, so one input can
 * report several. The range check has to come before the write, which replaces the input's own
 * text.
 */
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "app/config.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/temp_dir.h"

namespace quillbox::fuzz {
namespace {

// One byte for the key and four for the value; the file's text starts at offset 5.
constexpr size_t kHeaderSize = 5;
constexpr int64_t kLargestValue = std::numeric_limits<int32_t>::max();

enum class Key { Port, MaxConnections, LoginTimeout, IdleTimeout, TransferStall, PasswordCost };
struct KeyName {
  Key key;
  const char* name;
};
// The order decides which key a first byte selects, so reordering or inserting entries changes
// what the saved corpus inputs exercise.
constexpr KeyName kKeys[] = {{Key::Port, "Porta"},
                             {Key::MaxConnections, "MaxConnessioni"},
                             {Key::LoginTimeout, "TimeoutLogin"},
                             {Key::IdleTimeout, "TimeoutInattivita"},
                             {Key::TransferStall, "TimeoutTrasferimento"},
                             {Key::PasswordCost, app::kPasswordCostKey}};

// What each reader gives for the key.
int64_t ReadKey(const std::string& path, Key key) {
  switch (key) {
    case Key::Port:
      return app::ReadPort(path);
    case Key::MaxConnections:
      return app::ReadServerLimits(path).max_connections;
    case Key::LoginTimeout:
      return app::ReadServerLimits(path).login_timeout_s;
    case Key::IdleTimeout:
      return app::ReadServerLimits(path).idle_timeout_s;
    case Key::TransferStall:
      return app::ReadServerLimits(path).transfer_stall_s;
    case Key::PasswordCost:
      return static_cast<int64_t>(app::ReadPasswordCost(path));
  }
  // No enumerator gets here, since each case returns; a new key needs its own case or it would
  // read back as 0.
  return 0;
}

// The file's lines as the writer splits them: at LF, a last line without one counted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    // Steps over the LF, so "a\n\nb\n" gives "a", "" and "b" with no empty line after the last LF.
    // A CR stays part of its line, so a changed line ending counts as a changed line.
    begin = end + 1;
  }
  return lines;
}

void CheckRanges(const std::string& path, std::vector<std::string>& findings) {
  const app::ServerLimits limits = app::ReadServerLimits(path);
  for (const int64_t limit : {limits.max_connections, limits.login_timeout_s, limits.idle_timeout_s,
                              limits.transfer_stall_s}) {
    if (limit < 0 || limit > kLargestValue) {
      findings.push_back("a server limit out of range: " + std::to_string(limit));
    }
  }
  if (const unsigned long cost = app::ReadPasswordCost(path);
      cost > static_cast<unsigned long>(kLargestValue)) {
    findings.push_back("a password cost out of range: " + std::to_string(cost));
  }
  // Called only so that the parser runs on the raw input.
  app::ReadPort(path);  // any 16-bit value is a port
}

// Whether a line sets the key, in any section, however it is spaced.
bool IsKeyLine(std::string_view line, std::string_view key) {
  // The first of either separator ends the name: " porta : 21" sets Porta, while "; Porta=1" has
  // the name "; Porta" and counts as another line.
  const size_t end = line.find_first_of("=:");
  if (end == std::string_view::npos) return false;
  std::string_view name = line.substr(0, end);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  // Comparing sizes first keeps strncasecmp inside both views, which need not end in a NUL, and
  // stops a prefix from matching.
  return name.size() == key.size() && ::strncasecmp(name.data(), key.data(), key.size()) == 0;
}

std::vector<std::string> WithoutKeyLines(const std::vector<std::string>& lines,
                                         std::string_view key) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (!IsKeyLine(line, key)) kept.push_back(line);
  }
  return kept;
}

// Apart from the key's own lines, the written file holds the old lines unchanged and
// in order, followed at most by the section header that a file without one gets.
void CheckKeptLines(const std::vector<std::string>& before, const std::vector<std::string>& after,
                    std::string_view key, std::vector<std::string>& findings) {
  const std::vector<std::string> old_lines = WithoutKeyLines(before, key);
  std::vector<std::string> new_lines = WithoutKeyLines(after, key);
  // The header counts as added only when there is exactly one line more and it comes last, once
  // the key line below it is filtered out.
  if (new_lines.size() == old_lines.size() + 1 && new_lines.back() == "[Server]") {
    new_lines.pop_back();
  }
  if (new_lines != old_lines) {
    findings.push_back("writing " + std::string(key) +
                       " changed other lines: " + std::to_string(old_lines.size()) +
                       " lines became " + std::to_string(new_lines.size()));
  }
}

}  // namespace

std::vector<std::string> RunConfigInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return {};
  // Shared by all inputs of the process; each run overwrites the file, so nothing carries over.
  static test_support::TempDir scratch;
  static const std::string path = scratch.File(app::kIniFileName);
  std::vector<std::string> findings;
  const KeyName& key = kKeys[data[0] % std::size(kKeys)];
  int32_t raw = 0;
  // Copied because data + 1 need not be aligned for an int32_t.
  std::memcpy(&raw, data + 1, sizeof raw);
  // The values the program writes: ports and costs, which are never negative.
  const int64_t value = raw < 0 ? -static_cast<int64_t>(raw + 1) : raw;
  const std::string file(reinterpret_cast<const char*>(data) + kHeaderSize, size - kHeaderSize);
  try {
    test_support::WriteTextFile(path, file);
    CheckRanges(path, findings);
    try {
      app::WriteServerSetting(path, key.name, std::to_string(value));
    } catch (const std::runtime_error&) {
      // Refused (a file the reader takes otherwise than line by line): the old file
      // must be left exactly as it was.
      if (test_support::ReadTextFile(path) != file) {
        findings.push_back("a refused write changed the file");
      }
      return findings;
    }
    const std::string written = test_support::ReadTextFile(path);
    CheckKeptLines(Lines(file), Lines(written), key.name, findings);
    // A port keeps its low 16 bits: 65537 written is expected back as 1.
    const int64_t expected = key.key == Key::Port ? value & 0xFFFF : value;
    if (const int64_t read = ReadKey(path, key.key); read != expected) {
      findings.push_back(std::string(key.name) + " reads back as " + std::to_string(read) +
                         " after writing " + std::to_string(value));
    }
  } catch (const std::exception& error) {
    findings.push_back(std::string("unexpected error: ") + error.what());
  }
  return findings;
}

}  // namespace quillbox::fuzz
