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

void StatusLog::AddStatusLine(std::string_view message) {
  std::string line = log::DateTimeTextNow() + " - " + std::string(message);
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
