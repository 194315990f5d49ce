/*
 * Holds a reply's code and text lines and renders them as CR LF terminated lines for the client.
 * SetCode checks a code and drops the text that belonged to a different one. FormattedReply only
 * reads both, so UpdateText has to run before it if missing text is to be filled in.
 */
#include "ftp/control/reply.h"

#include <charconv>

#include "ftp/control/text_util.h"

namespace quillbox::ftp {

namespace {

// 0 when the text is not a whole decimal number.
int ParseCode(std::string_view text) {
  text = TrimView(text);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow and trailing characters also yield 0: "22x" stops at the x, so end falls short of the
  // text's end.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

const char* ClassText(int code) {
  switch (code / 100) {
    case 1:
      return "Information";
    case 2:
      return "Ok";
    case 3:
      return "Temporary Error";
    case 4:
      return "Permanent Error";
    case 5:
      return "Unknown Internal Error";
    default:
      return nullptr;
  }
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one break, so "a\r\nb" gives two lines, while "a\n\nb" keeps the empty one
    // between.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

void RfcReply::SetCode(std::string_view code) {
  // Setting the code already held keeps the text.
  if (code == code_) return;
  const std::string_view trimmed = TrimView(code);
  if (!trimmed.empty()) {
    const int value = ParseCode(trimmed);
    // ParseCode's 0 for unreadable text fails this range too. The throw comes before any member
    // changes, so the old reply survives.
    if (value < 100 || value > 999) {
      throw ReplyError("Reply Code is not valid: " + std::string(code));
    }
  }
  code_ = std::string(trimmed);
  text_.clear();
}

int RfcReply::NumericCode() const noexcept { return ParseCode(code_); }

void RfcReply::SetReply(int code, std::string_view text) {
  // The code goes first, since a changed code empties the text.
  SetNumericCode(code);
  SetText(text);
}

void RfcReply::Clear() noexcept {
  code_.clear();
  text_.clear();
}

void RfcReply::UpdateText() {
  if (!text_.empty()) return;
  if (const char* text = ClassText(NumericCode()); text != nullptr && NumericCode() >= 100) {
    text_.emplace_back(text);
  }
}

std::string RfcReply::FormattedReply() const {
  std::string out;
  const int code = NumericCode();
  if (code == 0) {
    for (const std::string& line : text_) out += line + "\r\n";
    return out;
  }
  const std::string number = std::to_string(code);
  if (text_.empty()) return number + "\r\n";
  // Lines A, B, C under 214 become "214-A", "214-B", "214 C"; the space after the code marks the
  // last line.
  for (size_t i = 0; i + 1 < text_.size(); ++i) out += number + "-" + text_[i] + "\r\n";
  out += number + " " + text_.back() + "\r\n";
  return out;
}

void FtpReply::Assign(const RfcReply& source) {
  code_ = source.Code();
  text_ = source.Text();
  // A plain RfcReply has no format, so this reply keeps its own.
  if (const auto* ftp = dynamic_cast<const FtpReply*>(&source)) format_ = ftp->format_;
}

std::string FtpReply::FormattedReply() const {
  const int code = NumericCode();
  if (code == 0) return RfcReply::FormattedReply();
  const std::string number = std::to_string(code);
  if (text_.empty()) return number + " \r\n";
  if (text_.size() == 1 || format_ == ReplyFormat::Normal) return RfcReply::FormattedReply();
  // With IndentMidLines, only the first and last lines carry the code: "211-A", " B", "211 C".
  std::string out = number + "-" + text_.front() + "\r\n";
  for (size_t i = 1; i + 1 < text_.size(); ++i) out += " " + text_[i] + "\r\n";
  out += number + " " + text_.back() + "\r\n";
  return out;
}

}  // namespace quillbox::ftp
