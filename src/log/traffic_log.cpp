/*
 * Turns the bytes that pass on control connections into text entries appended to one shared log
 * file. Accept gives each connection its own logger, which runs received blocks through the
 * password mask and then the line limit, and sent blocks through the line limit and then the reply
 * condenser. These filters keep state between blocks, so a connection's blocks must arrive in
 * order. What they let through gets its line breaks and control characters spelled out and is
 * charged to the connection's budget; LogWriteString then reduces it to ASCII and writes it under
 * the file's lock.
 */
#include "log/traffic_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

#include "base/retry.h"
#include "log/date_time_text.h"
#include "net/tcp.h"

namespace quillbox::log {

TrafficLogFile::TrafficLogFile(std::string filename) : filename_(std::move(filename)) {}

std::unique_ptr<net::ConnectionIntercept> TrafficLogFile::Accept(
    const net::TcpConnection& connection) {
  const net::Endpoint& peer = connection.Peer();
  std::string identity = peer.ip.empty() ? "0.0.0.0:0" : peer.ip + ":" + std::to_string(peer.port);
  return std::make_unique<TrafficLogConnection>(*this, std::move(identity));
}

void TrafficLogFile::OpenFile() {
  struct stat info {};
  // Asked before open(), since O_CREAT would make the file exist either way; the answer picks the
  // shared or the exclusive lock.
  const bool existed = ::stat(filename_.c_str(), &info) == 0;
  // Owner only: the log holds every user name and command of every client.
  UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    throw std::runtime_error("Cannot open file \"" + filename_ + "\". " + std::strerror(errno));
  }
  // The lock only tells other programs that the log is in use; another
  // Quillbox in the same directory still gets to append its entries.
  ::flock(fd.Get(), (existed ? LOCK_SH : LOCK_EX) | LOCK_NB);
  // Identity is read from the descriptor, because the name may have been missing or have meant
  // another file when stat() ran.
  struct stat open {};
  if (::fstat(fd.Get(), &open) != 0) {
    throw std::runtime_error("Cannot open file \"" + filename_ + "\". " + std::strerror(errno));
  }
  // Members change only after open and fstat have both succeeded, so a throw leaves the previous
  // descriptor and its identity usable.
  file_device_ = open.st_dev;
  file_inode_ = open.st_ino;
  file_ = std::move(fd);
}

// Inode numbers are unique only within one device, so both must match. A failed stat counts as
// moved and leads to a reopen.
bool TrafficLogFile::StillInPlace() const {
  struct stat named {};
  return ::stat(filename_.c_str(), &named) == 0 && named.st_dev == file_device_ &&
         named.st_ino == file_inode_;
}

void TrafficLogFile::LogWriteString(std::string_view text) {
  if (text.empty()) return;
  const std::string bytes = ToSevenBitAscii(text);
  // No value means nothing to report, an empty string that opening works again, other text the
  // failure. It is carried out of the locked block because a handler that logs would otherwise
  // deadlock on lock_.
  std::optional<std::string> problem;
  {
    std::scoped_lock lock(lock_);
    // A log moved away by a rotation tool is left to it; entries go to a new file.
    if (!file_.Valid() || !StillInPlace()) {
      try {
        OpenFile();
        if (std::exchange(failing_, false)) problem = std::string();
      } catch (const std::exception& error) {
        // The file open until now, if any, takes the entries meanwhile.
        if (!std::exchange(failing_, true)) problem = error.what();
      }
    }
    std::string_view rest = bytes;
    while (file_.Valid() && !rest.empty()) {
      const ssize_t n =
          RetryOnInterrupt([&] { return ::write(file_.Get(), rest.data(), rest.size()); });
      if (n <= 0) break;  // a short write may cut the entry; the server goes on
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (problem && on_problem_) on_problem_(*problem);
}

// Each byte is treated by the state that earlier bytes left, and only then may Decide change it.
// "PASS abc" CR LF is held up to the fourth letter, released as "PASS", and ends up as "PASS ***"
// CR LF.
std::string PasswordMask::Filter(std::string_view block) {
  std::string out;
  out.reserve(block.size() + 3);
  for (const char c : block) {
    const net::TelnetLineReader::Result result = reader_.Feed(static_cast<unsigned char>(c));
    reader_.Reply().clear();  // the server answers Telnet requests; the log does not
    switch (state_) {
      case LineState::Undecided:
        held_ += c;
        break;
      case LineState::Shown:
        out += c;
        break;
      case LineState::Masked:
        if (after_word_ && c == ' ') {
          out += c;
        } else if (result == net::TelnetLineReader::Result::More && c != '\r' && !left_out_) {
          // A CR is left for its LF to show whether it ends the line.
          out += "***";
          left_out_ = true;
        }
        after_word_ = false;
        break;
    }
    if (result != net::TelnetLineReader::Result::More) {
      // An undecided line has its ending in held_ already, and a shown one has it in out; a masked
      // line swallowed its ending and needs a new one.
      if (state_ == LineState::Undecided) out += held_;
      if (state_ == LineState::Masked) out += "\r\n";
      reader_.Reset();
      held_.clear();
      state_ = LineState::Undecided;
      left_out_ = false;
      continue;
    }
    Decide(out);
  }
  return out;
}

void PasswordMask::Decide(std::string& out) {
  const std::string_view line = reader_.Line();
  // On an empty or all-blank line the search yields npos; min() turns that into the line's size,
  // so the count of characters past the blanks is 0.
  const size_t start = std::min(line.size(), line.find_first_not_of(" \t"));
  if (line.size() - start < 4) {
    // Telnet's erase commands can take a shown line back to its start.
    if (state_ == LineState::Shown) state_ = LineState::Undecided;
    // A masked line that shrinks also returns here, as its held_ is empty, and so stays masked.
    // Blanks and Telnet bytes count towards the limit too.
    if (held_.size() <= kMaxHeld) return;
    held_.clear();
    state_ = LineState::Masked;
    after_word_ = false;
    return;
  }
  if (state_ != LineState::Undecided) return;
  if (net::IsPasswordLine(line)) {
    state_ = LineState::Masked;
    after_word_ = line.size() - start == 4;
  } else {
    state_ = LineState::Shown;
  }
  out += held_;
  held_.clear();
}

std::string LineLengthLimit::Filter(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  for (const char c : block) {
    if (c == '\n' || c == '\r') {
      // Line ends stay, so that the entry still shows where the line ended.
      if (c == '\n') {
        // Only LF starts a new count; a lone CR neither counts nor resets, so it cannot stretch a
        // line past the limit.
        line_length_ = 0;
        cut_ = false;
      }
      out += c;
      continue;
    }
    if (++line_length_ <= net::TelnetLineReader::kMaxLineLength) {
      out += c;
    } else if (!cut_) {
      out += "<CUT>";
      cut_ = true;
    }
  }
  return out;
}

std::string ReplyCondenser::Filter(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  for (const char c : block) {
    if (at_line_start_) {
      head_ += c;
      // Four bytes are enough to tell "ddd-" from "ddd "; a shorter line is decided at its LF. An
      // incomplete head waits in head_ for the next block.
      if (head_.size() < 4 && c != '\n') continue;
      StartLine();
      out += std::exchange(skipped_marker_, {});
      if (showing_) out += head_;
      at_line_start_ = c == '\n';
      head_.clear();
      continue;
    }
    if (showing_) out += c;
    if (c == '\n') at_line_start_ = true;
  }
  return out;
}

void ReplyCondenser::StartLine() {
  const auto is_code = [this] {
    return head_.size() == 4 && std::all_of(head_.begin(), head_.begin() + 3,
                                            [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!in_reply_) {
    showing_ = true;
    if (is_code() && head_[3] == '-') {
      in_reply_ = true;
      code_ = head_.substr(0, 3);
      reply_lines_ = 1;
    }
    return;
  }
  ++reply_lines_;
  if (is_code() && head_[3] == ' ' && head_.compare(0, 3, code_) == 0) {
    // The closing line is always shown, after the count of what was left out.
    if (reply_lines_ > kShownLines + 1) {
      skipped_marker_ = "(... " + std::to_string(reply_lines_ - 1 - kShownLines) +
                        " more lines of this reply)\r\n";
    }
    in_reply_ = false;
    showing_ = true;
    return;
  }
  showing_ = reply_lines_ <= kShownLines;
}

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes above 127 would be negative, pass for control characters and
    // index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string ReplaceLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a pair within one text becomes "<EOL>"; one split between two calls gives "<CR>" and
    // then "<LF>".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "<EOL>";
      ++i;
    } else if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ToSevenBitAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
    // 0xF5 and above took the three-byte branch, but no UTF-8 sequence starts with them.
    if (byte >= 0xF5) length = 1;
    bool valid = length > 1 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    out += '?';
    i += valid ? length : 1;
  }
  return out;
}

// The log is kept by reference and must outlive this object.
TrafficLogConnection::TrafficLogConnection(TrafficLogFile& log, std::string identity)
    : log_(log),
      identity_(std::move(identity)),
      log_time_(log.LogTime()),
      replace_crlf_(log.ReplaceCRLF()) {}

void TrafficLogConnection::Connect() {
  if (active_) log_.LogWriteString(identity_ + " Stat Connected.\r\n");
}

void TrafficLogConnection::Disconnect() {
  if (active_) log_.LogWriteString(identity_ + " Stat Disconnected.\r\n");
}

void TrafficLogConnection::Receive(std::string_view bytes) {
  if (!active_ || over_budget_) return;
  // The mask comes first because it must read the line as it arrived; cutting beforehand would
  // take bytes away from its reader.
  const std::string visible = received_limit_.Filter(mask_.Filter(bytes));
  if (!visible.empty()) LogData("Recv", visible);
}

void TrafficLogConnection::Send(std::string_view bytes) {
  if (!active_) return;
  if (!logged_in_) {
    // Looks at the raw bytes, before any filter can leave a line out, and before LogData, so the
    // entry with the 230 is already measured against the larger budget.
    logged_in_ = bytes.rfind("230", 0) == 0 || bytes.find("\n230") != std::string_view::npos;
  }
  if (over_budget_) return;
  const std::string visible = replies_.Filter(sent_limit_.Filter(bytes));
  if (!visible.empty()) LogData("Sent", visible);
}

void TrafficLogConnection::LogData(const char* direction, std::string_view data) {
  std::string entry = identity_ + " " + direction + " ";
  if (log_time_) entry += DateTimeTextNow();
  entry += ": ";
  // Line breaks go first; escaping would otherwise turn them into "\x0D\x0A".
  entry += EscapeControlCharacters(replace_crlf_ ? ReplaceLineBreaks(data) : std::string(data));
  entry += "\r\n";
  const size_t budget = logged_in_ ? kBudgetLoggedIn : kBudgetBeforeLogin;
  // An entry that does not fit is dropped whole: with 65,500 bytes logged before login, one of 60
  // would pass 65,536. Login raises the limit but keeps the count, and over_budget_ is never
  // cleared, so the notice appears once.
  if (logged_bytes_ + entry.size() > budget) {
    over_budget_ = true;
    log_.LogWriteString(identity_ + " Stat Log budget of this connection (" +
                        std::to_string(budget) +
                        " bytes) used up: its further lines are not logged.\r\n");
    return;
  }
  logged_bytes_ += entry.size();
  log_.LogWriteString(entry);
}

}  // namespace quillbox::log
