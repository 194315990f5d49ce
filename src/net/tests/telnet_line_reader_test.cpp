/*
 * Feeds byte strings to a Telnet line reader and compares the lines and the replies that come out.
 * FeedAll acts as the reader's caller: it passes one byte at a time, collects and clears the reply
 * after each, and resets the reader once a line ends or overflows. The table covers line endings
 * and Telnet commands with a new reader per case, and the last two tests cover the length limit
 * from both sides.
 */
#include "net/telnet_line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::net {
namespace {

using namespace std::string_literals;

struct Fed {
  std::vector<std::string> lines;  // complete lines, "<too long>" for an overflow
  std::string written_back;
};

Fed FeedAll(TelnetLineReader& reader, const std::string& bytes) {
  Fed fed;
  for (const char c : bytes) {
    // Plain char may be signed, and 0xFF would then widen to -1 instead of 255.
    const auto result = reader.Feed(static_cast<unsigned char>(c));
    fed.written_back += reader.Reply();
    // Without the clear, a reply would be added again on every later byte.
    reader.Reply().clear();
    if (result == TelnetLineReader::Result::Line) fed.lines.push_back(reader.Line());
    if (result == TelnetLineReader::Result::TooLong) fed.lines.push_back("<too long>");
    // Resetting on More as well would lose the partial line and any half-read command.
    if (result != TelnetLineReader::Result::More) reader.Reset();
  }
  return fed;
}

const std::string kIAC = "\xFF";

TEST(TelnetLineReaderTest, StateTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::string written_back;
  };
  // Literals holding a NUL need the s suffix, or they would end there. Some are split because a
  // hex escape takes in every hex digit after it, such as the B in "\xFF" "B". In "CR CR LF" the
  // second CR does not start a new line ending, so the LF is data and no line comes out. In "IP
  // waits for IAC then DM" the first 0xF2 has no IAC before it and is discarded, while the y after
  // IAC does not cancel the wait, so the next 0xF2 ends the discarding.
  const Case cases[] = {
      {"plain line", "NOOP\r\n", {"NOOP"}, ""},
      {"empty line", "\r\n", {""}, ""},
      {"lone LF is a byte of the line", "A\nB\r\n", {"A\nB"}, ""},
      {"LF alone never ends a line", "USER x\n", {}, ""},
      {"CR NUL keeps the CR", "A\r\0B\r\n"s, {"A\rB"}, ""},
      {"CR then other byte keeps both", "A\rB\r\n", {"A\rB"}, ""},
      {"CR CR LF keeps both CRs, then waits", "A\r\r\n", {}, ""},
      {"CR IAC IAC", "A\r" + kIAC + kIAC + "\r\n", {"A\r\xFF"}, ""},
      {"NUL inside the line", "A\0B\r\n"s, {"A\0B"s}, ""},
      {"IAC IAC is one 255",
       "A" + kIAC + kIAC + "B\r\n",
       {"A\xFF"
        "B"},
       ""},
      {"NOP DM BRK AYT GA leave no trace",
       "A" + kIAC + "\xF1" + kIAC + "\xF2" + kIAC + "\xF3" + kIAC + "\xF6" + kIAC +
           "\xF9"
           "B\r\n",
       {"AB"},
       ""},
      {"IP then DM discards what came before",
       "garbage" + kIAC + "\xF4" + "ignored" + kIAC + "\xF2" + "NOOP\r\n",
       {"NOOP"},
       ""},
      {"IP waits for IAC then DM",
       "x" + kIAC + "\xF4" + "\xF2" + kIAC + "y" + "\xF2OK\r\n",
       {"OK"},
       ""},
      {"AO is answered with IAC IP IAC DM",
       "A" + kIAC + "\xF5" + "B\r\n",
       {"AB"},
       "\xFF\xF4\xFF\xF2"},
      {"EC drops the last byte", "NOOPX" + kIAC + "\xF7\r\n", {"NOOP"}, ""},
      {"EC on an empty line", kIAC + "\xF7" + "A\r\n", {"A"}, ""},
      {"EL empties the line", "junk" + kIAC + "\xF8" + "QUIT\r\n", {"QUIT"}, ""},
      {"WILL is refused with DONT", "A" + kIAC + "\xFB\x01" + "B\r\n", {"AB"}, "\xFF\xFE\x01"},
      {"DO is refused with WONT", "A" + kIAC + "\xFD\x01" + "B\r\n", {"AB"}, "\xFF\xFC\x01"},
      {"WONT and DONT skip their option",
       kIAC + "\xFC\x01" + kIAC + "\xFE\x03" + "A\r\n",
       {"A"},
       ""},
      {"sub-negotiation is skipped to IAC SE",
       "A" + kIAC + "\xFA\x18" + "xyz" + kIAC + "\x01" + "q" + kIAC + "\xF0" + "B\r\n",
       {"AB"},
       ""},
      {"a byte below NOP after IAC is ignored", "A" + kIAC + "\x41" + "B\r\n", {"AB"}, ""},
      {"two lines in one block", "NOOP\r\nQUIT\r\n", {"NOOP", "QUIT"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetLineReader reader;
    const Fed fed = FeedAll(reader, c.bytes);
    EXPECT_EQ(c.lines, fed.lines);
    EXPECT_EQ(c.written_back, fed.written_back);
  }
}

TEST(TelnetLineReaderTest, OverlongLineIsDroppedAndReadingGoesOn) {
  TelnetLineReader reader;
  const std::string huge(TelnetLineReader::kMaxLineLength + 10, 'x');
  // The surplus must give one overflow and no line of leftover x bytes, and NOOP must still be
  // read.
  const Fed fed = FeedAll(reader, huge + "\r\nNOOP\r\n");
  EXPECT_EQ((std::vector<std::string>{"<too long>", "NOOP"}), fed.lines);
  // The line's storage must stay bounded too, at 65600 bytes here, however much was fed.
  EXPECT_LE(reader.Line().capacity(), 64u * 1024u + 64u);
}

TEST(TelnetLineReaderTest, LineAtTheBoundIsKept) {
  TelnetLineReader reader;
  const std::string longest(TelnetLineReader::kMaxLineLength, 'y');
  // The limit is inclusive and does not count the closing CR LF.
  const Fed fed = FeedAll(reader, longest + "\r\n");
  ASSERT_EQ(1u, fed.lines.size());
  EXPECT_EQ(longest, fed.lines.front());
}

}  // namespace
}  // namespace quillbox::net
