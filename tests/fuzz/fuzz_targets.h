#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fuzzers of the parsers of outside bytes other than the command line (see
// dispatch_fuzz_target.h) and the table engine. Each runs one input and returns what
// went wrong, one text per finding; a crash or a sanitizer report is a finding as well.
namespace quillbox::fuzz {

// An upload in MODE Z: input byte 0 chooses how the bytes arrive (the sizes of the
// socket reads), the rest is what the client sends. The decoder is fed the bytes at
// once and in those pieces: both must give the same output and the same end (finished,
// or the same kind of error), no output piece may exceed the decoder's chunk size, and
// the output may not outgrow what deflate can expand the input to.
std::vector<std::string> RunInflateInput(const uint8_t* data, size_t size);

// The received side of a control connection as the traffic log sees it. Input:
// byte 0 chooses the block sizes; bytes 1 and 2 (little-endian) a place, byte 3 from
// 0xc0 up a filler of 48 KiB and more put there (so lines pass the longest line the
// server keeps);
// the rest is what the client sends. Every line the server would run as PASS gives a
// password, which must not appear in the log's received entries.
std::vector<std::string> RunTrafficLogInput(const uint8_t* data, size_t size);

// The INI file. Input: byte 0 chooses a key, bytes 1 to 4 its new value; the rest is
// the file. Reading gives values in range; writing the key keeps every other line
// and reading it back gives the value written.
std::vector<std::string> RunConfigInput(const uint8_t* data, size_t size);

}  // namespace quillbox::fuzz
