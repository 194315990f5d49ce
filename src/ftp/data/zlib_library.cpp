/*
 * Forwards calls to a zlib shared object through addresses found by name at run time. Every
 * wrapper goes through Lookup, which caches an address once found, so after RequireDeflate or
 * RequireInflate has succeeded the matching calls no longer reach dlsym.
 */
#include "ftp/data/zlib_library.h"

#include <dlfcn.h>

namespace quillbox::ftp {

namespace {

// Indexed by Function, so the order must match that enum. zlib.h makes the two init calls macros
// over the symbols with a trailing underscore, which are the ones exported.
constexpr const char* kFunctionNames[] = {"deflateInit2_", "deflate", "deflateEnd",
                                          "inflateInit2_", "inflate", "inflateEnd"};

using InitDeflate = int (*)(z_streamp, int, int, int, int, int, const char*, int);
using InitInflate = int (*)(z_streamp, int, const char*, int);
using Step = int (*)(z_streamp, int);
using End = int (*)(z_streamp);

}  // namespace

ZlibLibrary::ZlibLibrary(const char* soname) {
  // dlopen with a null name would return the main program instead of a library. RTLD_NOW resolves
  // symbols here, so an unusable library fails at load, not in mid-transfer.
  if (soname != nullptr && *soname != '\0') handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

ZlibLibrary::~ZlibLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

ZlibLibrary& ZlibLibrary::System() {
  static ZlibLibrary library("libz.so.1");
  return library;
}

void* ZlibLibrary::Lookup(Function function) {
  const auto index = static_cast<size_t>(function);
  // The acquire load pairs with the release store below; null means not found yet.
  void* address = functions_[index].load(std::memory_order_acquire);
  if (address != nullptr) return address;
  // Two threads may both look a function up; they store the same address.
  if (handle_ != nullptr) address = dlsym(handle_, kFunctionNames[index]);
  // Failure is not cached, so a later call looks again.
  if (address == nullptr) {
    throw ZlibError(std::string("Error on call to ZLib library function ") + kFunctionNames[index]);
  }
  functions_[index].store(address, std::memory_order_release);
  return address;
}

void ZlibLibrary::RequireDeflate() {
  for (Function function : {Function::DeflateInit2, Function::Deflate, Function::DeflateEnd})
    Lookup(function);
}

void ZlibLibrary::RequireInflate() {
  for (Function function : {Function::InflateInit2, Function::Inflate, Function::InflateEnd})
    Lookup(function);
}

int ZlibLibrary::DeflateInit2(z_streamp stream, int level, int method, int window_bits,
                              int mem_level, int strategy) {
  // The header's version and record size let the loaded library refuse an incompatible caller with
  // Z_VERSION_ERROR.
  return reinterpret_cast<InitDeflate>(Lookup(Function::DeflateInit2))(
      stream, level, method, window_bits, mem_level, strategy, ZLIB_VERSION,
      static_cast<int>(sizeof(z_stream)));
}

int ZlibLibrary::Deflate(z_streamp stream, int flush) {
  return reinterpret_cast<Step>(Lookup(Function::Deflate))(stream, flush);
}

int ZlibLibrary::DeflateEnd(z_streamp stream) {
  return reinterpret_cast<End>(Lookup(Function::DeflateEnd))(stream);
}

int ZlibLibrary::InflateInit2(z_streamp stream, int window_bits) {
  return reinterpret_cast<InitInflate>(Lookup(Function::InflateInit2))(
      stream, window_bits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}

int ZlibLibrary::Inflate(z_streamp stream, int flush) {
  return reinterpret_cast<Step>(Lookup(Function::Inflate))(stream, flush);
}

int ZlibLibrary::InflateEnd(z_streamp stream) {
  return reinterpret_cast<End>(Lookup(Function::InflateEnd))(stream);
}

}  // namespace quillbox::ftp
