#include "app/status_log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

#include "log/date_time_text.h"

namespace quillbox::app {

StatusLog::StatusLog() : notify_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!notify_.Valid()) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

namespace {

// Client text (a user name, a client's id) reaches status lines: a line break
// in it would forge a line of its own, an escape sequence would drive the
// terminal. Control characters, C1 ones included, are shown escaped instead.
std::string WithoutControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte >= 0x20 && byte != 0x7F && !c1) {
      out += static_cast<char>(byte);
      continue;
    }
    if (c1) byte = static_cast<unsigned char>(text[++i]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// At most kMaxMessageCharacters characters of a UTF-8 text, with "…" where it was
// cut: a client's 64 KiB CLNT text must not make a 64 KiB status line.
std::string Capped(std::string text) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++characters > StatusLog::kMaxMessageCharacters) {
      text.resize(i);
      return text + "\u2026";
    }
  }
  return text;
}

}  // namespace

void StatusLog::AddStatusLine(std::string_view message) {
  std::string line = log::DateTimeTextNow() + " - " + Capped(WithoutControlCharacters(message));
  {
    std::scoped_lock lock(lock_);
    pending_.push_back(std::move(line));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(notify_.Get(), &one, sizeof one);
}

std::vector<std::string> StatusLog::TakeLines() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(notify_.Get(), &count, sizeof count);
  std::scoped_lock lock(lock_);
  return std::exchange(pending_, {});
}

}  // namespace quillbox::app
