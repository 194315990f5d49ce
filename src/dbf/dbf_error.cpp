/*
 * Turns printf-style templates into message strings, and throws a DbfError built that way for a
 * block access out of range.
 */
#include "dbf/dbf_error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "dbf/little_endian.h"

namespace quillbox::dbf {

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // Measuring consumes an argument list, so it runs on a copy and args stays usable for the real
  // pass.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // An encoding error (negative) yields an empty string.
  if (needed > 0) {
    std::vector<char> buf(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, args);
    out.assign(buf.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return out;
}

void ThrowOutOfRange(size_t offset, size_t width, size_t size) {
  throw DbfError(Format("Damaged file: %zu bytes at offset %zu lie outside a block of %zu bytes.",
                        width, offset, size));
}

}  // namespace quillbox::dbf
