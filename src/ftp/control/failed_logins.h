#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillbox::ftp {

// Counts refused passwords per user name across connections, so that the
// delay after each refusal (RFC 2577) grows for whoever keeps guessing, even
// from new connections. Only refusals are delayed: the account's owner, giving
// the right password, never waits. Thread-safe; the lock is held only to
// count, never while a session sleeps.
class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;

  // Failures older than this are forgotten.
  static constexpr std::chrono::minutes kWindow{15};
  // Names remembered at most; past it the oldest failures are dropped first.
  static constexpr size_t kMaxNames = 4096;
  // Bytes of a name that count; longer names share their first bytes' count.
  static constexpr size_t kMaxNameLength = 255;

  // Records a refusal and returns how long to wait before answering it: a
  // quarter of a second, doubling with each failure in the window, up to `cap`.
  std::chrono::milliseconds RecordFailure(const std::string& user_name,
                                          std::chrono::milliseconds cap,
                                          Clock::time_point now = Clock::now());
  void RecordSuccess(const std::string& user_name);

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point last;
  };
  void Prune(Clock::time_point now);  // lock_ held

  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillbox::ftp
