#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "net/intercept.h"
#include "net/telnet_line_reader.h"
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
  // if missing, readable by its owner only) by the first entry, and opened
  // again when it has been moved or removed (a log rotated by another tool);
  // throws std::runtime_error when it cannot be.
  void LogWriteString(std::string_view text);

  bool LogTime() const noexcept { return log_time_; }
  bool ReplaceCRLF() const noexcept { return replace_crlf_; }
  const std::string& Filename() const noexcept { return filename_; }

 private:
  void OpenFile();            // lock_ held
  bool StillInPlace() const;  // lock_ held: the open file still has the log's name

  const bool log_time_ = true;
  const bool replace_crlf_ = true;
  const std::string filename_;
  std::mutex lock_;  // guards file_, its identity and each write
  net::UniqueFd file_;
  // The open file's device and inode, taken when it is opened: only the name
  // needs a stat before each entry.
  dev_t file_device_ = 0;
  ino_t file_inode_ = 0;
};

// Follows received bytes line by line, reading them as the server does
// (Telnet commands applied, lines ending at CR LF), and leaves out what follows
// the command word of any line the server could take for PASS: "PASS", in any
// case, after optional blanks, however Telnet bytes or the packets split it.
class PasswordMask {
 public:
  // Returns the block as it may be logged; "***" stands once per line where
  // bytes were left out. The first bytes of a line are held back until they
  // show whether the line is a PASS line.
  std::string Filter(std::string_view block);

 private:
  enum class LineState { Undecided, Shown, Masked };
  // Bytes held back at a line's start; past this, the line is masked whole.
  static constexpr size_t kMaxHeld = 256;

  void Decide(std::string& out);

  net::TelnetLineReader reader_;
  LineState state_ = LineState::Undecided;
  std::string held_;
  bool after_word_ = false;  // Masked: the next byte is the one after "PASS"
  bool left_out_ = false;    // Masked: "***" already written for this line
};

// Keeps at most the accepted line length of any one line; what is cut is
// shown once by "<CUT>".
class LineLengthLimit {
 public:
  std::string Filter(std::string_view block);

 private:
  size_t line_length_ = 0;
  bool cut_ = false;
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
  LineLengthLimit received_limit_;
  LineLengthLimit sent_limit_;
};

}  // namespace quillbox::log
