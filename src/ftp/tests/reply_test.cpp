/*
 * Checks how a reply is built from a code, a text and a format, and the exact bytes it yields for
 * the control connection. The tests set these parts through the reply's setters and compare
 * FormattedReply with literal wire text, line endings included. They also fix which codes are
 * accepted and what a change of code does to the text already set.
 */
#include "ftp/control/reply.h"

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

TEST(FtpReplyTest, CodeMustBeEmptyOrThreeDigits) {
  struct Case {
    const char* code;
    bool valid;
  };
  // Spaces around the digits are tolerated, but a sign, a letter or a value outside 100 to 999 is
  // not.
  const Case cases[] = {{"", true},     {"100", true},   {"999", true},  {" 550 ", true},
                        {"99", false},  {"1000", false}, {"2x0", false}, {"-200", false},
                        {"abc", false}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FtpReply reply;
    if (c.valid) {
      EXPECT_NO_THROW(reply.SetCode(c.code));
    } else {
      try {
        reply.SetCode(c.code);
        // Reached only if SetCode did not throw, so a wrongly accepted code fails the test.
        ADD_FAILURE() << "accepted";
      } catch (const ReplyError& error) {
        // The message quotes the code exactly as it was passed.
        EXPECT_EQ(std::string("Reply Code is not valid: ") + c.code, error.what());
      }
    }
  }
}

TEST(FtpReplyTest, WireFormat) {
  struct Case {
    const char* name;
    int code;
    const char* text;
    ReplyFormat format;
    const char* wire;
  };
  // An empty text is replaced by one chosen by the first digit of the code; 700 has none and keeps
  // just the space after the code. In a reply of several lines the last has a space after the code
  // and the earlier ones a hyphen, unless IndentMidLines turns the middle ones into lines that
  // start with a space.
  const Case cases[] = {
      {"one line", 200, "NOOP Command successful.", ReplyFormat::Normal,
       "200 NOOP Command successful.\r\n"},
      {"class text 2xx", 250, "", ReplyFormat::Normal, "250 Ok\r\n"},
      {"class text 1xx", 150, "", ReplyFormat::Normal, "150 Information\r\n"},
      {"class text 3xx", 350, "", ReplyFormat::Normal, "350 Temporary Error\r\n"},
      {"class text 4xx", 450, "", ReplyFormat::Normal, "450 Permanent Error\r\n"},
      {"class text 5xx", 550, "", ReplyFormat::Normal, "550 Unknown Internal Error\r\n"},
      {"no class text from 600", 700, "", ReplyFormat::Normal, "700 \r\n"},
      {"several lines normal", 211, "System status\r\nEnd of Status", ReplyFormat::Normal,
       "211-System status\r\n211 End of Status\r\n"},
      {"indented middle lines", 211, "first\nmiddle\nlast", ReplyFormat::IndentMidLines,
       "211-first\r\n middle\r\n211 last\r\n"},
      {"indented, one line", 200, "only", ReplyFormat::IndentMidLines, "200 only\r\n"},
      {"break at the end adds no line", 214, "a\r\nb\r\n", ReplyFormat::Normal,
       "214-a\r\n214 b\r\n"},
      {"empty line inside", 214, "a\r\n\r\nb", ReplyFormat::Normal, "214-a\r\n214-\r\n214 b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpReply reply;
    reply.SetReply(c.code, c.text);
    reply.SetFormat(c.format);
    reply.UpdateText();
    EXPECT_EQ(c.wire, reply.FormattedReply());
  }
}

// Unlike FtpReply, which writes "700 " with a space, this type writes the bare code when there is
// no text.
TEST(FtpReplyTest, GreetingFormWritesBareCodeWithoutText) {
  RfcReply greeting;
  greeting.SetNumericCode(700);
  greeting.UpdateText();
  EXPECT_EQ("700\r\n", greeting.FormattedReply());
  greeting.SetReply(220, "ZUNDAQuillbox ready.");
  EXPECT_EQ("220 ZUNDAQuillbox ready.\r\n", greeting.FormattedReply());
}

TEST(FtpReplyTest, SettingTheSameCodeKeepsTextAndAnotherEmptiesIt) {
  FtpReply reply(200, "kept");
  // The code already is 200, so this call must leave the text alone; the change to 250 below drops
  // it.
  reply.SetCode("200");
  EXPECT_EQ(std::vector<std::string>{"kept"}, reply.Text());
  reply.SetCode("250");
  EXPECT_TRUE(reply.Text().empty());
  EXPECT_EQ(250, reply.NumericCode());
}

TEST(FtpReplyTest, NoCodeWritesTextAsItIs) {
  FtpReply reply;
  reply.SetText("a\nb");
  // Lines get no prefix without a code, but each still ends in CR LF.
  EXPECT_EQ("a\r\nb\r\n", reply.FormattedReply());
}

}  // namespace
}  // namespace quillbox::ftp
