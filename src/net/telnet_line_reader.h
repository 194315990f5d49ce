#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillbox::net {

// The Telnet-aware state machine that turns the bytes of a control connection
// into command lines. A line ends only at CR LF. Telnet option requests are
// refused at once; the bytes to write back are collected in Reply().
class TelnetLineReader {
 public:
  // Longest line kept; a longer one is discarded up to its CR LF.
  static constexpr size_t kMaxLineLength = 64 * 1024;

  enum class Result { More, Line, TooLong };

  // Feeds one byte. Result::Line: Line() holds a complete line (without CR LF).
  // Result::TooLong: a line over the bound has ended; its bytes are gone.
  Result Feed(unsigned char byte);

  const std::string& Line() const noexcept { return line_; }
  // Bytes to send to the client at once (refusals, the AO answer); the caller
  // empties it after sending.
  std::string& Reply() noexcept { return reply_; }
  // Starts a new line; the Telnet state carries on.
  void Reset() noexcept;
  bool InLine() const noexcept { return !line_.empty() || state_ != State::Data || overflow_; }

 private:
  enum class State {
    Data,
    AfterCR,
    Command,
    RefuseWill,
    RefuseDo,
    SkipOne,
    SubOption,
    SubData,
    SubIAC,
    WaitForIAC,
    WaitForDM
  };
  void Add(unsigned char byte);
  void OnCommandByte(unsigned char byte);

  std::string line_;
  std::string reply_;
  State state_ = State::Data;
  bool overflow_ = false;
};

// Whether a control line, as the reader gives it, could be taken for PASS: "PASS"
// in any case after optional blanks or tabs, whatever follows. The traffic log
// masks what follows the word of such a line, and no reply may echo it.
bool IsPasswordLine(std::string_view line);

}  // namespace quillbox::net
