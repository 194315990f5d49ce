#include "ftp/control/failed_logins.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace quillbox::ftp {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{250};

}  // namespace

FailedLogins::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

FailedLogins::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->End(key_);
}

FailedLogins::Clock::time_point FailedLogins::Attempt::Refused(std::chrono::milliseconds cap,
                                                               Clock::time_point now) {
  assert(owner_ != nullptr);
  std::scoped_lock lock(owner_->lock_);
  Entry& entry = owner_->entries_[key_];
  if (now - entry.last_failure > kWindow) entry.failures = 0;
  entry.failures = std::min(entry.failures + 1, 16u);
  entry.last_failure = now;
  const auto delay =
      std::min<std::chrono::milliseconds>(cap, kFirstDelay * (1 << (entry.failures - 1)));
  entry.last_answer = std::max(now, entry.last_answer) + delay;
  return entry.last_answer;
}

void FailedLogins::Attempt::Succeeded() {
  assert(owner_ != nullptr);
  std::scoped_lock lock(owner_->lock_);
  owner_->entries_[key_].failures = 0;
}

std::optional<FailedLogins::Attempt> FailedLogins::Begin(const std::string& user_name,
                                                         Clock::time_point now) {
  // No account has a longer name; a client sending 64 KiB names must not make
  // the memory of its attempts 64 KiB apiece.
  std::string key = user_name.substr(0, kMaxNameLength);
  std::scoped_lock lock(lock_);
  if (entries_.size() >= kMaxNames && entries_.find(key) == entries_.end()) Prune(now);
  Entry& entry = entries_[key];
  if (entry.under_way >= kMaxAttemptsPerName) return std::nullopt;
  ++entry.under_way;
  return Attempt(*this, std::move(key));
}

void FailedLogins::End(const std::string& key) {
  std::scoped_lock lock(lock_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  --entry.under_way;
  // A name with nothing to remember takes no room.
  if (entry.under_way == 0 && entry.failures == 0) entries_.erase(found);
}

void FailedLogins::Prune(Clock::time_point now) {
  const auto idle = [](const Entry& entry) { return entry.under_way == 0; };
  std::erase_if(entries_, [&](const auto& item) {
    return idle(item.second) && now - item.second.last_failure > kWindow;
  });
  if (entries_.size() < kMaxNames) return;
  // Still full within the window: an attacker cycling names. Drop the older
  // half of the names without attempts under way; those with attempts are
  // bounded by the connections.
  std::vector<Clock::time_point> times;
  times.reserve(entries_.size());
  for (const auto& item : entries_) {
    if (idle(item.second)) times.push_back(item.second.last_failure);
  }
  if (times.empty()) return;
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const Clock::time_point median = *middle;
  std::erase_if(entries_, [&](const auto& item) {
    return idle(item.second) && item.second.last_failure <= median;
  });
}

}  // namespace quillbox::ftp
