/*
 * Splits the bytes of a control connection into lines, one byte per call, and takes the Telnet
 * commands out on the way. Feed branches on state_: text goes to Add, and the byte after an IAC
 * goes to OnCommandByte, which acts at once or sets the state that consumes the bytes to follow.
 * After Line or TooLong the caller must call Reset, because Feed leaves line_ and overflow_ as
 * they are.
 */
#include "net/telnet_line_reader.h"

#include <strings.h>

namespace quillbox::net {

namespace {

constexpr unsigned char kIAC = 255, kDONT = 254, kDO = 253, kWONT = 252, kWILL = 251, kSB = 250,
                        kGA = 249, kEL = 248, kEC = 247, kAYT = 246, kAO = 245, kIP = 244,
                        kBRK = 243, kDM = 242, kNOP = 241, kSE = 240;
constexpr unsigned char kCR = 13, kLF = 10, kNUL = 0;

}  // namespace

void TelnetLineReader::Reset() noexcept {
  line_.clear();
  overflow_ = false;
  // A CR still waiting for its LF goes with the dropped line, or it would be added to the next
  // one. A half-read negotiation stays open, so that its remaining bytes are not taken for text.
  if (state_ == State::AfterCR) state_ = State::Data;
}

void TelnetLineReader::Add(unsigned char byte) {
  if (overflow_) return;
  // 65536 bytes still make a Line; the 65537th turns it into TooLong.
  if (line_.size() >= kMaxLineLength) {
    // Memory stays bounded whatever the client sends: drop the line, keep reading to its end.
    overflow_ = true;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_ += static_cast<char>(byte);
}

void TelnetLineReader::OnCommandByte(unsigned char byte) {
  state_ = State::Data;
  switch (byte) {
    case kIAC:
      Add(kIAC);
      break;
    case kNOP:
    case kDM:
    case kBRK:
    case kAYT:
    case kGA:
      break;
    case kIP:
      line_.clear();
      // Text after the interrupt is skipped until an IAC and then a DM have come.
      state_ = State::WaitForIAC;
      break;
    case kAO:
      reply_ += "\xFF\xF4\xFF\xF2";
      break;
    case kEC:
      if (!line_.empty()) line_.pop_back();
      break;
    case kEL:
      line_.clear();
      break;
    case kSB:
      state_ = State::SubOption;
      break;
    case kWILL:
      state_ = State::RefuseWill;
      break;
    case kDO:
      state_ = State::RefuseDo;
      break;
    case kWONT:
    case kDONT:
      state_ = State::SkipOne;
      break;
    default:
      break;  // below NOP: not a command; ignored
  }
}

TelnetLineReader::Result TelnetLineReader::Feed(unsigned char byte) {
  switch (state_) {
    case State::Data:
      if (byte == kCR)
        state_ = State::AfterCR;
      else if (byte == kIAC)
        state_ = State::Command;
      else
        Add(byte);
      break;
    case State::AfterCR:
      if (byte == kLF) {
        state_ = State::Data;
        return overflow_ ? Result::TooLong : Result::Line;
      }
      Add(kCR);
      if (byte == kNUL) {
        state_ = State::Data;
      } else if (byte == kIAC) {
        state_ = State::Command;
      } else if (byte == kCR) {
        Add(kCR);
        state_ = State::Data;
      } else {
        Add(byte);
        state_ = State::Data;
      }
      break;
    case State::Command:
      OnCommandByte(byte);
      break;
    case State::RefuseWill:
      // The bytes 255 251 1 (WILL 1) are answered with 255 254 1 (DONT 1).
      reply_ += {static_cast<char>(kIAC), static_cast<char>(kDONT), static_cast<char>(byte)};
      state_ = State::Data;
      break;
    case State::RefuseDo:
      reply_ += {static_cast<char>(kIAC), static_cast<char>(kWONT), static_cast<char>(byte)};
      state_ = State::Data;
      break;
    case State::SkipOne:
      state_ = State::Data;
      break;
    case State::SubOption:
      state_ = State::SubData;
      break;
    case State::SubData:
      if (byte == kIAC) state_ = State::SubIAC;
      break;
    case State::SubIAC:
      // An IAC before anything but SE is still option data, so the skipping goes on.
      state_ = byte == kSE ? State::Data : State::SubData;
      break;
    case State::WaitForIAC:
      if (byte == kIAC) state_ = State::WaitForDM;
      break;
    case State::WaitForDM:
      if (byte == kDM) state_ = State::Data;
      break;
  }
  return Result::More;
}

bool IsPasswordLine(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  // The length check keeps the comparison inside the view, which need not end in a NUL.
  return start != std::string_view::npos && line.size() - start >= 4 &&
         ::strncasecmp(line.data() + start, "PASS", 4) == 0;
}

}  // namespace quillbox::net
