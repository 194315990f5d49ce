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
  net::UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) {
    throw std::runtime_error("Cannot open file \"" + filename_ + "\". " + std::strerror(errno));
  }
  // The lock only tells other programs that the log is in use; another
  // Quillbox in the same directory still gets to append its entries.
  ::flock(fd.Get(), (existed ? LOCK_SH : LOCK_EX) | LOCK_NB);
  file_ = std::move(fd);
}

void TrafficLogFile::LogWriteString(std::string_view text) {
  if (text.empty()) return;
  const std::string bytes = ToSevenBitAscii(text);
  std::scoped_lock lock(lock_);
  if (!opened_) {
    OpenFile();
    opened_ = true;
  }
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
  bool left_out = false;
  auto leave_out = [&] {
    if (!left_out) out += "***";
    left_out = true;
  };
  for (const char c : block) {
    if (masking_) {
      if (pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') {
          out += "\r\n";
          masking_ = false;
          line_start_.clear();
          continue;
        }
        leave_out();  // the held CR belonged to the password
      }
      if (c == '\r') {
        pending_cr_ = true;
      } else if (c == '\n') {
        out += c;
        masking_ = false;
        line_start_.clear();
      } else {
        leave_out();
      }
      continue;
    }
    out += c;
    if (c == '\n') {
      line_start_.clear();
      continue;
    }
    if (line_start_.size() < 5) {
      line_start_ += c;
      if (line_start_.size() == 5 && ::strncasecmp(line_start_.c_str(), "PASS ", 5) == 0) {
        masking_ = true;
      }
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
  const std::string visible = mask_.Filter(bytes);
  if (!visible.empty()) LogData("Recv", visible);
}

void TrafficLogConnection::Send(std::string_view bytes) {
  if (active_) LogData("Sent", bytes);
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
