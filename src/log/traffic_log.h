#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/intercept.h"
#include "net/unique_fd.h"

namespace quillbox::log {

// The traffic log file: one entry per block of bytes that passes a control
// connection, plus one when a connection comes up and goes down.
// Thread-safe: every connection thread writes through the one object.
class TrafficLogFile : public net::ServerIntercept {
 public:
  explicit TrafficLogFile(std::string filename = "./quillbox.log");

  std::unique_ptr<net::ConnectionIntercept> Accept(const net::TcpConnection& connection) override;

  // Appends one entry as 7-bit ASCII in one write. The file is opened (created
  // if missing) by the first entry; throws std::runtime_error when it cannot be.
  void LogWriteString(std::string_view text);

  bool LogTime() const noexcept { return log_time_; }
  bool ReplaceCRLF() const noexcept { return replace_crlf_; }
  const std::string& Filename() const noexcept { return filename_; }

 private:
  void OpenFile();  // lock_ held

  const bool log_time_ = true;
  const bool replace_crlf_ = true;
  const std::string filename_;
  std::mutex lock_;  // guards opened_ and file_, and each write
  bool opened_ = false;
  net::UniqueFd file_;
};

// Follows received bytes line by line and leaves out what follows "PASS " on a
// line, across blocks, so that a password never reaches the log however the
// client splits it into packets.
class PasswordMask {
 public:
  // Returns the block as it may be logged; "***" stands once where bytes were
  // left out. A CR seen while masking is held back until the next byte shows
  // whether it ends the line.
  std::string Filter(std::string_view block);

 private:
  std::string line_start_;  // first five bytes of the line being received
  bool masking_ = false;
  bool pending_cr_ = false;
};

// The data text of an entry: CR LF as "<EOL>", then lone CR as "<CR>", lone LF as "<LF>".
std::string ReplaceLineBreaks(std::string_view text);
// Every character that is not 7-bit ASCII (a valid UTF-8 sequence counts as
// one character, any other byte above 127 as one) becomes "?".
std::string ToSevenBitAscii(std::string_view text);

// One connection's logger; lives as long as the connection's socket handler.
class TrafficLogConnection : public net::ConnectionIntercept {
 public:
  TrafficLogConnection(TrafficLogFile& log, std::string identity);

  void Connect() override;
  void Disconnect() override;
  void Receive(std::string_view bytes) override;
  void Send(std::string_view bytes) override;

 private:
  void LogData(const char* direction, std::string_view data);

  TrafficLogFile& log_;
  const std::string identity_;
  const bool log_time_;
  const bool replace_crlf_;
  bool active_ = true;
  PasswordMask mask_;
};

}  // namespace quillbox::log
