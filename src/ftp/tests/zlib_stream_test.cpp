/*
 * Pushes generated data through a ZlibDeflater and a ZlibInflater in blocks of many sizes and
 * checks both against Python's zlib. Each Write gets a sink that receives the output in bounded
 * pieces, and Finish is called once after the last Write. The deflater's Finish takes a sink too,
 * because it may still hold compressed bytes; the inflater's takes none and is where a stream that
 * stops too early shows. The later tests cover damaged input, a long chained transfer, missing
 * libraries and refused settings.
 */
#include "ftp/data/zlib_stream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quillbox::ftp {
namespace {

constexpr size_t kTransferBlock = 102400;
constexpr char kPython[] = "/usr/bin/python3";

using quillbox::test_support::TempDir;

// Text-like data that compresses well but not to nothing.
std::string SampleData(size_t size) {
  std::string data;
  data.reserve(size);
  // The fixed seed gives the same bytes on each run, so a failing case can be repeated.
  uint32_t state = 12345;
  while (data.size() < size) {
    state = state * 1103515245 + 12345;
    data += "line " + std::to_string(state % 1000) + (state & 0x100 ? " alpha\r\n" : " beta\r\n");
    // One raw byte from the top of the state ends each round, so the data also holds bytes that
    // are not text.
    data += static_cast<char>(state >> 24);
  }
  // The last round usually overshoots, so the surplus is cut off; with size 0 the loop never runs.
  data.resize(size);
  return data;
}

// Runs a Python snippet that reads the file argv[1] and writes bytes to
// standard output; returns that output.
std::string RunPython(const std::string& script, const std::string& input) {
  TempDir dir;
  const std::filesystem::path in = dir.Path() / "in", out = dir.Path() / "out";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(in, std::ios::binary) << input;
  // The shell sees the script between single quotes, so a script must not contain one itself; the
  // snippets below use double quotes.
  const std::string command =
      std::string(kPython) + " -c '" + script + "' " + in.string() + " > " + out.string();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("python failed: " + script);
  std::ifstream result(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(result), {});
}

// Inflates `data` fed in pieces of `block` bytes; checks the output pieces
// stay bounded.
std::string InflateAll(std::string_view data, size_t block) {
  std::string output;
  ZlibInflater inflater;
  const ZlibSink append = [&output](std::string_view chunk) {
    EXPECT_LE(chunk.size(), kZLibChunkSize);
    output.append(chunk);
  };
  // Empty data makes no Write at all, so only Finish can refuse it.
  for (size_t pos = 0; pos < data.size(); pos += block)
    inflater.Write(data.substr(pos, block), append);
  inflater.Finish();
  return output;
}

// Compresses `data` in pieces of `block` bytes. For empty data the whole stream, header and
// trailer included, comes out of Finish.
std::string DeflateAll(std::string_view data, size_t block, const ZlibSettings& settings = {}) {
  std::string output;
  ZlibDeflater deflater(settings);
  const ZlibSink append = [&output](std::string_view chunk) {
    EXPECT_LE(chunk.size(), kZLibChunkSize);
    output.append(chunk);
  };
  for (size_t pos = 0; pos < data.size(); pos += block)
    deflater.Write(data.substr(pos, block), append);
  deflater.Finish(append);
  return output;
}

TEST(ZLibStreamTest, RoundTrips) {
  struct Case {
    size_t size;
    int level;
    size_t write_block;
    size_t read_block;
  };
  // The rows pair unequal block sizes on the two sides, since the reader must not depend on how
  // the writer cut the data. Level 0 stores without compressing, so there the output is larger
  // than the input.
  const Case cases[] = {{0, 7, kTransferBlock, kTransferBlock},
                        {1, 7, 1, 1},
                        {300000, 7, kTransferBlock, kTransferBlock},
                        {300000, 0, 4096, 3},
                        {300000, 1, 7, 65536},
                        {200000, 9, kTransferBlock, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, level " << c.level);
    const std::string data = SampleData(c.size);
    ZlibSettings settings;
    settings.level_ = c.level;
    const std::string compressed = DeflateAll(data, c.write_block, settings);
    ASSERT_GE(compressed.size(), 2u);
    // In 0x78 the low half, 8, means deflate and the high half is the window bits less 8: 15 - 8 =
    // 7.
    EXPECT_EQ('\x78', compressed[0]) << "window bits 15 writes a zlib header";
    EXPECT_EQ(data, InflateAll(compressed, c.read_block));
    EXPECT_EQ(data, InflateAll(ZCompress(data, settings), kTransferBlock));
  }
}

TEST(ZLibStreamTest, PythonInflatesWhatWeDeflate) {
  for (size_t size : {size_t{0}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string data = SampleData(size);
    const std::string compressed = DeflateAll(data, kTransferBlock);
    EXPECT_EQ(data, RunPython("import sys,zlib; sys.stdout.buffer.write("
                              "zlib.decompress(open(sys.argv[1],\"rb\").read()))",
                              compressed));
  }
}

TEST(ZLibStreamTest, WeInflateWhatPythonDeflates) {
  struct Case {
    const char* name;
    const char* compress;  // an expression over the bytes d
  };
  // The last argument of compressobj picks the format: 9 is a zlib stream with a 512-byte window,
  // -15 has no header or trailer, and 31 is 16 + 15 for gzip. InflateAll is not told which one it
  // gets, so the inflater must find out from the data.
  const Case cases[] = {
      {"zlib", "zlib.compress(d, 9)"},
      {"zlib, small window",
       "(lambda c: c.compress(d) + c.flush())(zlib.compressobj(6, "
       "zlib.DEFLATED, 9))"},
      {"raw deflate",
       "(lambda c: c.compress(d) + c.flush())(zlib.compressobj(6, "
       "zlib.DEFLATED, -15))"},
      {"gzip", "(lambda c: c.compress(d) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, 31))"},
  };
  const std::string data = SampleData(250000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compressed =
        RunPython(std::string("import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                              "sys.stdout.buffer.write(") +
                      c.compress + ")",
                  data);
    // With blocks of 1 byte even the header arrives split, so recognising the format must work
    // across Write calls.
    for (size_t block : {size_t{1}, size_t{7}, kTransferBlock}) {
      SCOPED_TRACE(block);
      EXPECT_EQ(data, InflateAll(compressed, block));
    }
    // Whatever follows the end of the compressed data is ignored.
    EXPECT_EQ(data, InflateAll(compressed + "trailing junk", kTransferBlock));
  }
}

TEST(ZLibStreamTest, DamagedAndEmptyInputIsRefused) {
  const std::string good = ZCompress(SampleData(100000), {});
  std::string flipped_middle = good;
  flipped_middle[good.size() / 2] ^= 0x55;
  std::string bad_checksum = good;
  // The stream ends in a 4-byte checksum of the plain data, so this change leaves the compressed
  // part intact and only the final comparison can fail.
  bad_checksum.back() ^= 0x01;
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", good.substr(0, 1)},
      {"header only", good.substr(0, 2)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"trailer missing", good.substr(0, good.size() - 4)},
      {"damaged in the middle", flipped_middle},
      {"wrong checksum", bad_checksum},
      {"not compressed at all", "hello, this is plain text\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error may come from Write or from Finish, depending on the damage and the block size;
    // InflateAll lets both through.
    for (size_t block : {size_t{1}, kTransferBlock}) {
      EXPECT_THROW(InflateAll(c.data, block), ZlibError);
    }
  }
}

// A large transfer pushed through in transfer-sized blocks, compressed and
// decompressed at once without keeping the stream: nothing grows with the
// size, and the bytes come back in order.
TEST(ZLibStreamTest, BigInputThroughSmallBlocks) {
  constexpr size_t kTotal = 16 * 1024 * 1024;
  const std::string block_a = SampleData(kTransferBlock);
  const std::string block_b(kTransferBlock, '\0');  // highly compressible
  size_t compared = 0;
  bool equal = true;
  // Works out the byte at a position from the block pattern, so the 16 MiB need not be kept for
  // comparison.
  const auto expected_byte = [&](size_t pos) {
    const size_t block = pos / kTransferBlock;
    return (block % 3 == 0 ? block_a : block_b)[pos % kTransferBlock];
  };
  ZlibInflater inflater;
  const ZlibSink check = [&](std::string_view chunk) {
    ASSERT_LE(chunk.size(), kZLibChunkSize);
    // After a mismatch the && no longer evaluates its right side, so `compared` stops just past
    // the first wrong byte.
    for (char byte : chunk) equal = equal && byte == expected_byte(compared++);
  };
  size_t compressed_size = 0;
  ZlibDeflater deflater(ZlibSettings{});
  const ZlibSink forward = [&](std::string_view chunk) {
    ASSERT_LE(chunk.size(), kZLibChunkSize);
    compressed_size += chunk.size();
    inflater.Write(chunk, check);
  };
  // A block is sent while its start lies below kTotal, so the last one runs past it: 164 blocks,
  // 16793600 bytes.
  for (size_t block = 0; block * kTransferBlock < kTotal; ++block) {
    deflater.Write(block % 3 == 0 ? block_a : block_b, forward);
  }
  // The deflater must finish first, because its last bytes still pass through `forward` into the
  // inflater.
  deflater.Finish(forward);
  inflater.Finish();
  EXPECT_TRUE(inflater.Finished());
  // Rounds kTotal up to whole blocks: 16777216 % 102400 is 86016, so 16384 is added. The outer %
  // would make that 0 for an exact multiple.
  EXPECT_EQ(kTotal + (kTransferBlock - kTotal % kTransferBlock) % kTransferBlock, compared);
  EXPECT_TRUE(equal);
  EXPECT_LT(compressed_size, kTotal / 4);
}

TEST(ZLibStreamTest, MissingLibraryOrFunctionRaisesTheCallError) {
  ZlibLibrary missing("libquillbox-no-such-zlib.so.1");
  // The math library loads but has no zlib functions, so here the failure comes from the function
  // lookup and not from loading.
  ZlibLibrary not_zlib("libm.so.6");
  EXPECT_FALSE(missing.Loaded());
  EXPECT_TRUE(not_zlib.Loaded());
  for (ZlibLibrary* library : {&missing, &not_zlib}) {
    try {
      ZlibDeflater deflater(ZlibSettings{}, *library);
      ADD_FAILURE() << "compressor made";
    } catch (const ZlibError& error) {
      EXPECT_STREQ("Error on call to ZLib library function deflateInit2_", error.what());
    }
    try {
      ZlibInflater inflater(*library);
      ADD_FAILURE() << "decompressor made";
    } catch (const ZlibError& error) {
      EXPECT_STREQ("Error on call to ZLib library function inflateInit2_", error.what());
    }
  }
  EXPECT_TRUE(ZlibLibrary::System().Loaded());
}

TEST(ZLibStreamTest, BadSettingsAreRefused) {
  // Each row puts one value out of range and leaves the others at 7, 15, 8, 0, so a row fails for
  // one reason only.
  for (ZlibSettings settings : {ZlibSettings{10, 15, 8, 0}, ZlibSettings{7, 40, 8, 0},
                                ZlibSettings{7, 15, 0, 0}, ZlibSettings{7, 15, 8, 9}}) {
    EXPECT_THROW(ZlibDeflater deflater(settings), ZlibError);
  }
}

}  // namespace
}  // namespace quillbox::ftp
