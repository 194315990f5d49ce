#include "ftp/data/zlib_library.h"

#include <dlfcn.h>

namespace quillbox::ftp {

namespace {

constexpr const char* kFunctionNames[] = {"deflateInit2_", "deflate", "deflateEnd",
                                          "inflateInit2_", "inflate", "inflateEnd"};

using InitDeflate = int (*)(z_streamp, int, int, int, int, int, const char*, int);
using InitInflate = int (*)(z_streamp, int, const char*, int);
using Step = int (*)(z_streamp, int);
using End = int (*)(z_streamp);

}  // namespace

TZLibLibrary::TZLibLibrary(const char* soname) {
  if (soname != nullptr && *soname != '\0') handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

TZLibLibrary::~TZLibLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

TZLibLibrary& TZLibLibrary::System() {
  static TZLibLibrary library("libz.so.1");
  return library;
}

void* TZLibLibrary::Lookup(Function function) {
  void* address = functions_[function].load(std::memory_order_acquire);
  if (address != nullptr) return address;
  // Two threads may both look a function up; they store the same address.
  if (handle_ != nullptr) address = dlsym(handle_, kFunctionNames[function]);
  if (address == nullptr) {
    throw EZLibError(std::string("Error on call to ZLib library function ") +
                     kFunctionNames[function]);
  }
  functions_[function].store(address, std::memory_order_release);
  return address;
}

void TZLibLibrary::RequireDeflate() {
  for (Function function : {kDeflateInit2, kDeflate, kDeflateEnd}) Lookup(function);
}

void TZLibLibrary::RequireInflate() {
  for (Function function : {kInflateInit2, kInflate, kInflateEnd}) Lookup(function);
}

int TZLibLibrary::DeflateInit2(z_streamp stream, int level, int method, int window_bits,
                               int mem_level, int strategy) {
  return reinterpret_cast<InitDeflate>(Lookup(kDeflateInit2))(stream, level, method, window_bits,
                                                              mem_level, strategy, ZLIB_VERSION,
                                                              static_cast<int>(sizeof(z_stream)));
}

int TZLibLibrary::Deflate(z_streamp stream, int flush) {
  return reinterpret_cast<Step>(Lookup(kDeflate))(stream, flush);
}

int TZLibLibrary::DeflateEnd(z_streamp stream) {
  return reinterpret_cast<End>(Lookup(kDeflateEnd))(stream);
}

int TZLibLibrary::InflateInit2(z_streamp stream, int window_bits) {
  return reinterpret_cast<InitInflate>(Lookup(kInflateInit2))(stream, window_bits, ZLIB_VERSION,
                                                              static_cast<int>(sizeof(z_stream)));
}

int TZLibLibrary::Inflate(z_streamp stream, int flush) {
  return reinterpret_cast<Step>(Lookup(kInflate))(stream, flush);
}

int TZLibLibrary::InflateEnd(z_streamp stream) {
  return reinterpret_cast<End>(Lookup(kInflateEnd))(stream);
}

}  // namespace quillbox::ftp
