#pragma once

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include <zlib.h>

namespace quillbox::ftp {

// A compression or decompression failed, or the zlib library (or one of its
// functions) is missing.
class ZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's zlib, loaded at run time so that the server starts and runs
// without it; only compressed transfers then fail. Each function is looked up
// on its first call; a missing library or function makes that call throw
// ZlibError("Error on call to ZLib library function <name>"). Only zlib.h's
// types and constants are used at build time. Thread-safe.
class ZlibLibrary {
 public:
  // Loads `soname` with dlopen; a library that will not load is remembered as
  // missing (no exception here).
  explicit ZlibLibrary(const char* soname);
  ~ZlibLibrary();
  ZlibLibrary(const ZlibLibrary&) = delete;
  ZlibLibrary& operator=(const ZlibLibrary&) = delete;

  // The process's one instance of "libz.so.1", loaded on the first call;
  // call it once at start-up so no session waits for the load.
  static ZlibLibrary& System();

  bool Loaded() const noexcept { return handle_ != nullptr; }

  // Look up every function a compressor (or decompressor) calls, so a
  // library that lacks one fails before a transfer starts, not halfway.
  void RequireDeflate();
  void RequireInflate();

  // zlib's functions of the same names (version and record size are ours).
  int DeflateInit2(z_streamp stream, int level, int method, int window_bits, int mem_level,
                   int strategy);
  int Deflate(z_streamp stream, int flush);
  int DeflateEnd(z_streamp stream);
  int InflateInit2(z_streamp stream, int window_bits);
  int Inflate(z_streamp stream, int flush);
  int InflateEnd(z_streamp stream);

 private:
  enum class Function { DeflateInit2, Deflate, DeflateEnd, InflateInit2, Inflate, InflateEnd };
  void* Lookup(Function function);

  void* handle_ = nullptr;
  std::array<std::atomic<void*>, 6> functions_{};
};

}  // namespace quillbox::ftp
