/*
 * Takes bytes one at a time and separates command text from Telnet control sequences. Feed()
 * drives a state machine whose state outlives the call, so a line or a sequence may be split
 * anywhere between reads. Text gathers in line_, and bytes owed to the peer in reply_. Once Feed()
 * reports a finished line, Reset() has to come before the next byte, or the next line would be
 * added to the old one.
 */
#include "ftp/control/line_reader.h"

namespace quillbox::ftp {

namespace {

constexpr unsigned char kIAC = 255, kDONT = 254, kDO = 253, kWONT = 252, kWILL = 251, kSB = 250,
                        kGA = 249, kEL = 248, kEC = 247, kAYT = 246, kAO = 245, kIP = 244,
                        kBRK = 243, kDM = 242, kNOP = 241, kSE = 240;
constexpr unsigned char kCR = 13, kLF = 10, kNUL = 0;

}  // namespace

// Forgets a pending CR but keeps any other state, so a half-read Telnet sequence goes on where it
// was. reply_ is left alone too.
void TTelnetLineReader::Reset() noexcept {
  line_.clear();
  overflow_ = false;
  if (state_ == kAfterCR) state_ = kData;
}

void TTelnetLineReader::Add(unsigned char byte) {
  if (overflow_) return;
  // A line of exactly kMaxLineLength bytes still fits; the next byte drops it.
  if (line_.size() >= kMaxLineLength) {
    // Memory stays bounded whatever the client sends: drop the line, keep reading to its end.
    overflow_ = true;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_ += static_cast<char>(byte);
}

void TTelnetLineReader::OnCommandByte(unsigned char byte) {
  state_ = kData;
  switch (byte) {
    case kIAC:
      // A doubled IAC stands for one data byte of 255.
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
      // The text so far is dropped, and so is what follows, until an IAC and then a DM have come
      // by.
      state_ = kWaitForIAC;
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
      state_ = kSubOption;
      break;
    case kWILL:
      state_ = kRefuseWill;
      break;
    case kDO:
      state_ = kRefuseDo;
      break;
    case kWONT:
    case kDONT:
      // The peer's refusals get no answer, which keeps the two ends from answering each other
      // forever; only the option byte is skipped.
      state_ = kSkipOne;
      break;
    default:
      break;  // below NOP: not a command; ignored
  }
}

TTelnetLineReader::Result TTelnetLineReader::Feed(unsigned char byte) {
  switch (state_) {
    case kData:
      if (byte == kCR)
        state_ = kAfterCR;
      else if (byte == kIAC)
        state_ = kCommand;
      else
        Add(byte);
      break;
    case kAfterCR:
      if (byte == kLF) {
        state_ = kData;
        return overflow_ ? Result::kTooLong : Result::kLine;
      }
      // The CR was held back until now; with no LF after it, it belongs to the text.
      Add(kCR);
      if (byte == kNUL) {
        state_ = kData;
      } else if (byte == kIAC) {
        state_ = kCommand;
      } else if (byte == kCR) {
        Add(kCR);
        state_ = kData;
      } else {
        Add(byte);
        state_ = kData;
      }
      break;
    case kCommand:
      OnCommandByte(byte);
      break;
    case kRefuseWill:
      // Options are refused whatever they are: WILL 1 is answered with 255 254 1, and DO 1 below
      // with 255 252 1.
      reply_ += {static_cast<char>(kIAC), static_cast<char>(kDONT), static_cast<char>(byte)};
      state_ = kData;
      break;
    case kRefuseDo:
      reply_ += {static_cast<char>(kIAC), static_cast<char>(kWONT), static_cast<char>(byte)};
      state_ = kData;
      break;
    case kSkipOne:
      state_ = kData;
      break;
    case kSubOption:
      state_ = kSubData;
      break;
    case kSubData:
      if (byte == kIAC) state_ = kSubIAC;
      break;
    case kSubIAC:
      // Only IAC SE ends the option data. In 255 255 240 the second 255 leads back to the data, so
      // the 240 is skipped like any other byte.
      state_ = byte == kSE ? kData : kSubData;
      break;
    case kWaitForIAC:
      if (byte == kIAC) state_ = kWaitForDM;
      break;
    case kWaitForDM:
      if (byte == kDM) state_ = kData;
      break;
  }
  return Result::kMore;
}

}  // namespace quillbox::ftp
