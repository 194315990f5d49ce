#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::ftp {

// A reply code was set to something other than empty or 100..999.
class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits text into lines at CR LF, CR or LF; a break at the very end adds no
// empty line.
std::vector<std::string> SplitLines(std::string_view text);

// A reply: an empty or three-digit code and text lines. Missing text is filled
// from the code's class ("Ok" for 2xx). This class formats by the plain RFC
// rules, which the greeting uses; FtpReply formats command replies.
class RfcReply {
 public:
  RfcReply() = default;
  RfcReply(int code, std::string_view text) { SetReply(code, text); }
  virtual ~RfcReply() = default;

  const std::string& Code() const noexcept { return code_; }
  // Throws ReplyError ("Reply Code is not valid: %s") for a bad value.
  // A different valid code empties the text.
  void SetCode(std::string_view code);
  int NumericCode() const noexcept;
  void SetNumericCode(int code) { SetCode(std::to_string(code)); }

  std::vector<std::string>& Text() noexcept { return text_; }
  const std::vector<std::string>& Text() const noexcept { return text_; }
  void SetText(std::string_view text) { text_ = SplitLines(text); }

  void SetReply(int code, std::string_view text);
  void Clear() noexcept;
  // Fills in the class text when there is no text (codes 100..599 only).
  void UpdateText();
  bool HasCode() const noexcept { return !code_.empty(); }

  // The lines for the wire, each followed by CR LF, as internal text.
  virtual std::string FormattedReply() const;

 protected:
  std::string code_;
  std::vector<std::string> text_;
};

enum class ReplyFormat { Normal, IndentMidLines };

class FtpReply : public RfcReply {
 public:
  using RfcReply::RfcReply;

  ReplyFormat Format() const noexcept { return format_; }
  void SetFormat(ReplyFormat format) noexcept { format_ = format; }
  // Copies code and text, and the format between FTP replies.
  void Assign(const RfcReply& source);

  std::string FormattedReply() const override;

 private:
  ReplyFormat format_ = ReplyFormat::Normal;
};

}  // namespace quillbox::ftp
