#include "ftp/control/failed_logins.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillbox::ftp {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{250};

}  // namespace

std::chrono::milliseconds FailedLogins::RecordFailure(const std::string& user_name,
                                                      std::chrono::milliseconds cap,
                                                      Clock::time_point now) {
  // No account has a longer name; a client sending 64 KiB names must not make
  // the memory of its failures 64 KiB apiece.
  const std::string key = user_name.substr(0, kMaxNameLength);
  unsigned failures = 0;
  {
    std::scoped_lock lock(lock_);
    if (entries_.size() >= kMaxNames && entries_.find(key) == entries_.end()) Prune(now);
    Entry& entry = entries_[key];
    if (now - entry.last > kWindow) entry.failures = 0;
    entry.failures = std::min(entry.failures + 1, 16u);
    entry.last = now;
    failures = entry.failures;
  }
  return std::min(cap, kFirstDelay * (1 << (failures - 1)));
}

void FailedLogins::RecordSuccess(const std::string& user_name) {
  std::scoped_lock lock(lock_);
  entries_.erase(user_name.substr(0, kMaxNameLength));
}

void FailedLogins::Prune(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& item) { return now - item.second.last > kWindow; });
  if (entries_.size() < kMaxNames) return;
  // Still full within the window: an attacker cycling names. Drop the older half.
  std::vector<Clock::time_point> times;
  times.reserve(entries_.size());
  for (const auto& item : entries_) times.push_back(item.second.last);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const Clock::time_point median = *middle;
  std::erase_if(entries_, [median](const auto& item) { return item.second.last <= median; });
}

}  // namespace quillbox::ftp
