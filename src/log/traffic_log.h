#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/unique_fd.h"
#include "net/intercept.h"
#include "net/telnet_line_reader.h"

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
  // again when it has been moved or removed (a log rotated by another tool).
  // A log that cannot be (re)opened never stops the server: entries go on into
  // the file already open, if any, or are dropped, and the open is tried again
  // at the next entry. Never throws.
  void LogWriteString(std::string_view text);

  // Told once when the log cannot be opened (the reason, naming the file), and
  // once more (with an empty text) when it can again. Set before the server
  // starts; called on a connection thread, without the log's lock.
  void SetProblemHandler(std::function<void(const std::string& problem)> handler) {
    on_problem_ = std::move(handler);
  }

  bool LogTime() const noexcept { return log_time_; }
  bool ReplaceCRLF() const noexcept { return replace_crlf_; }
  const std::string& Filename() const noexcept { return filename_; }

 private:
  void OpenFile();            // lock_ held
  bool StillInPlace() const;  // lock_ held: the open file still has the log's name

  const bool log_time_ = true;
  const bool replace_crlf_ = true;
  const std::string filename_;
  std::function<void(const std::string&)> on_problem_;
  std::mutex lock_;  // guards file_, its identity, failing_ and each write
  UniqueFd file_;
  bool failing_ = false;  // the last open failed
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

// Shows a long multi-line reply by its first lines and a count of the rest, so that
// a few bytes from a client (STAT of a big directory) cannot make the log grow by
// megabytes. Lines are told apart as replies are written: "ddd-" opens a
// multi-line reply, "ddd " with the same code closes it.
class ReplyCondenser {
 public:
  // Lines of one reply logged before the rest is only counted.
  static constexpr size_t kShownLines = 40;

  std::string Filter(std::string_view block);

 private:
  void StartLine();

  std::string head_;  // the first bytes of the current line, until they decide
  bool at_line_start_ = true;
  bool in_reply_ = false;       // inside a multi-line reply
  std::string code_;            // its code
  size_t reply_lines_ = 0;      // its lines so far
  bool showing_ = true;         // the current line is logged
  std::string skipped_marker_;  // written before the closing line
};

// The data text of an entry: CR LF as "<EOL>", then lone CR as "<CR>", lone LF as "<LF>".
std::string ReplaceLineBreaks(std::string_view text);
// Every other control character (below 0x20, and 0x7F) as "\xNN": viewed with a
// pager or cat, a client's bytes must not erase or rewrite earlier entries, nor a
// NUL make tools call the log binary.
std::string EscapeControlCharacters(std::string_view text);
// Every character that is not 7-bit ASCII (a valid UTF-8 sequence counts as
// one character, any other byte above 127 as one) becomes "?".
std::string ToSevenBitAscii(std::string_view text);

// One connection's logger; lives as long as the connection's socket handler.
// What one connection may write to the log is bounded: past a budget of data
// bytes, one entry says so and its further lines are left out (the connection's
// close is still logged). The budget is small until the server has answered a
// login with 230.
class TrafficLogConnection : public net::ConnectionIntercept {
 public:
  static constexpr size_t kBudgetBeforeLogin = 64 * 1024;
  static constexpr size_t kBudgetLoggedIn = 64 * 1024 * 1024;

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
  bool logged_in_ = false;
  bool over_budget_ = false;
  size_t logged_bytes_ = 0;
  PasswordMask mask_;
  LineLengthLimit received_limit_;
  LineLengthLimit sent_limit_;
  ReplyCondenser replies_;
};

}  // namespace quillbox::log
