#include "log/traffic_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>

#include "log/date_time_text.h"
#include "net/retry.h"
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
  const bool existed = ::stat(filename_.c_str(), &info) == 0;
  // Owner only: the log holds every user name and command of every client.
  net::UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    throw std::runtime_error("Cannot open file \"" + filename_ + "\". " + std::strerror(errno));
  }
  // The lock only tells other programs that the log is in use; another
  // Quillbox in the same directory still gets to append its entries.
  ::flock(fd.Get(), (existed ? LOCK_SH : LOCK_EX) | LOCK_NB);
  struct stat open {};
  if (::fstat(fd.Get(), &open) != 0) {
    throw std::runtime_error("Cannot open file \"" + filename_ + "\". " + std::strerror(errno));
  }
  file_device_ = open.st_dev;
  file_inode_ = open.st_ino;
  file_ = std::move(fd);
}

bool TrafficLogFile::StillInPlace() const {
  struct stat named {};
  return ::stat(filename_.c_str(), &named) == 0 && named.st_dev == file_device_ &&
         named.st_ino == file_inode_;
}

void TrafficLogFile::LogWriteString(std::string_view text) {
  if (text.empty()) return;
  const std::string bytes = ToSevenBitAscii(text);
  std::scoped_lock lock(lock_);
  // A log moved away by a rotation tool is left to it; entries go to a new file.
  if (!file_.Valid() || !StillInPlace()) OpenFile();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n =
        net::RetryOnInterrupt([&] { return ::write(file_.Get(), rest.data(), rest.size()); });
    if (n <= 0) break;  // a short write may cut the entry; the server goes on
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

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
  const size_t start = std::min(line.size(), line.find_first_not_of(" \t"));
  if (line.size() - start < 4) {
    // Telnet's erase commands can take a shown line back to its start.
    if (state_ == LineState::Shown) state_ = LineState::Undecided;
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

std::string ReplaceLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
  if (!active_) return;
  const std::string visible = received_limit_.Filter(mask_.Filter(bytes));
  if (!visible.empty()) LogData("Recv", visible);
}

void TrafficLogConnection::Send(std::string_view bytes) {
  if (!active_) return;
  const std::string visible = sent_limit_.Filter(bytes);
  if (!visible.empty()) LogData("Sent", visible);
}

void TrafficLogConnection::LogData(const char* direction, std::string_view data) {
  std::string entry = identity_ + " " + direction + " ";
  if (log_time_) entry += DateTimeTextNow();
  entry += ": ";
  entry += replace_crlf_ ? ReplaceLineBreaks(data) : std::string(data);
  entry += "\r\n";
  log_.LogWriteString(entry);
}

}  // namespace quillbox::log
