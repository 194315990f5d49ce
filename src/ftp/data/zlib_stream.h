#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "ftp/data/zlib_library.h"

namespace quillbox::ftp {

// The session's compression settings (level, window bits, memory level,
// strategy); window bits 15 writes the zlib format (header and Adler-32).
struct ZlibSettings {
  int level_ = 7;
  int window_bits_ = 15;
  int mem_level_ = 8;
  int strategy_ = 0;
};

// Output pieces are at most this long, so memory stays bounded whatever the
// data's size or compression ratio.
inline constexpr size_t kZLibChunkSize = 65536;

// Receives output pieces of at most kZLibChunkSize bytes. May throw (for
// example when the network write fails); the error passes on to the caller.
using ZlibSink = std::function<void(std::string_view chunk)>;

// Owns a z_stream and always ends it (deflateEnd or inflateEnd) when it goes.
// The record never moves: zlib's state points back at it.
class ZlibStream {
 public:
  enum class Kind { Deflate, Inflate };
  ZlibStream(ZlibLibrary& library, Kind kind) : library_(&library), kind_(kind) {}
  ~ZlibStream();
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  z_stream* Get() noexcept { return &stream_; }
  // Called after a successful deflateInit2_ or inflateInit2_.
  void MarkInitialised() noexcept { initialised_ = true; }

 private:
  ZlibLibrary* library_;
  Kind kind_;
  bool initialised_ = false;
  z_stream stream_{};
};

// Compresses one transfer into one complete zlib stream, block by block: feed
// it any number of Write calls, then Finish once. Throws ZlibError for bad
// settings, a missing library or a zlib failure. One per transfer; not
// thread-safe.
class ZlibDeflater {
 public:
  explicit ZlibDeflater(const ZlibSettings& settings, ZlibLibrary& library = ZlibLibrary::System());
  void Write(std::string_view input, const ZlibSink& sink);
  void Finish(const ZlibSink& sink);

 private:
  void Run(int flush, const ZlibSink& sink);

  ZlibLibrary& library_;
  std::unique_ptr<ZlibStream> stream_;
  std::unique_ptr<char[]> buffer_;
  bool finished_ = false;
};

// Decompresses one upload block by block. The first two bytes decide the
// format: a valid zlib header (RFC 1950) is inflated with its Adler-32 trailer
// checked, a gzip header (RFC 1952) likewise with its CRC, anything else is
// taken as raw deflate data (RFC 1951). Bytes after the end of the compressed
// data are ignored. Throws ZlibError for damaged data or a missing library;
// Finish throws when the data ended early or there was none. One per
// transfer; not thread-safe.
class ZlibInflater {
 public:
  explicit ZlibInflater(ZlibLibrary& library = ZlibLibrary::System());
  void Write(std::string_view input, const ZlibSink& sink);
  void Finish();
  // True once the end of the compressed data has been seen.
  bool Finished() const noexcept { return finished_; }

 private:
  void Start(int window_bits);
  void Run(std::string_view input, const ZlibSink& sink);

  ZlibLibrary& library_;
  std::unique_ptr<ZlibStream> stream_;  // made once the format is known
  std::unique_ptr<char[]> buffer_;
  std::string probe_;  // the first bytes, until there are two
  bool finished_ = false;
};

// Compresses a whole in-memory text (a listing) into one zlib stream.
std::string ZCompress(std::string_view input, const ZlibSettings& settings,
                      ZlibLibrary& library = ZlibLibrary::System());

}  // namespace quillbox::ftp
