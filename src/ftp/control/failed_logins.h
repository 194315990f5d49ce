#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillbox::ftp {

// The gate every password check passes, per user name across connections, and
// the count of refused passwords behind it (RFC 2577).
//
// Attempts at one name are admitted while fewer than kMaxAttemptsPerName are
// under way, each counted from before its password is checked until it is
// answered; the next one is refused without a check. The refusals among them
// are answered one after another, each a delay after the one before: a quarter
// of a second, doubling with each failure of the name, up to a cap. As a
// refusal frees its place only when it is answered, guesses at a name come no
// faster from many connections than from one. A success is answered at once
// and forgets the name's failures: the account's owner, giving the right
// password, never waits for the guesses of others, only for a free place.
//
// Thread-safe. The lock is held only to count, never while a password is
// checked or a session waits for its turn.
class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;

  // Failures older than this are forgotten.
  static constexpr std::chrono::minutes kWindow{15};
  // Names remembered at most; past it the oldest failures are dropped first
  // (never a name with attempts under way).
  static constexpr size_t kMaxNames = 4096;
  // Bytes of a name that count; longer names share their first bytes' count.
  static constexpr size_t kMaxNameLength = 255;
  // Attempts at one name under way at once: room for a client that logs in on
  // many connections together (rclone opens a dozen), while a guesser gains no
  // more than these at its start. A refusal waits at most that many turns of
  // the longest delay for its answer.
  static constexpr unsigned kMaxAttemptsPerName = 32;

  // One admitted attempt: holds its place at the name until destroyed.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // Records the refusal and returns when it may be answered: its delay
    // after the name's previous refusal was answered, or after `now`,
    // whichever is later. The delay is at most `cap`.
    Clock::time_point Refused(std::chrono::milliseconds cap, Clock::time_point now = Clock::now());
    // Forgets the name's failures.
    void Succeeded();

   private:
    friend class FailedLogins;
    Attempt(FailedLogins& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}

    FailedLogins* owner_;  // null once moved from
    std::string key_;
  };

  // An attempt at the name, or nothing when kMaxAttemptsPerName attempts at it
  // are under way already.
  std::optional<Attempt> Begin(const std::string& user_name, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point last_failure;
    // When the latest refusal is answered; the next one comes after it.
    Clock::time_point last_answer;
    unsigned under_way = 0;
  };
  void End(const std::string& key);   // an attempt leaves
  void Prune(Clock::time_point now);  // lock_ held

  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by lock_
};

}  // namespace quillbox::ftp
