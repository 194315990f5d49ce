#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillbox::app {

// Remembers logins that passed the slow password check, so that a client
// logging in again and again (a mirror tool opens a session per file) pays for
// the hash once. What is kept per user is a keyed digest (HMAC-SHA-256 under a
// key drawn at random when the cache is made) of the user name, the stored
// hash and the password: the password itself is never kept, a digest is
// useless outside this process, and a new stored hash or a deleted user can
// never match an old entry. Only successes are remembered, so a wrong password
// always costs the full check. Entries live a fixed time from the check that
// made them; the least recently used goes when the cache is full. Nothing is
// ever written anywhere. Thread-safe.
class LoginCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr std::chrono::seconds kDefaultLifetime = std::chrono::hours(1);

  explicit LoginCache(size_t capacity = kDefaultCapacity,
                      Clock::duration lifetime = kDefaultLifetime,
                      std::function<Clock::time_point()> now = Clock::now);
  ~LoginCache();
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

  // True when `user` logged in with `password` against this very `stored`
  // value less than a lifetime ago. The compare takes the same time wherever
  // the digests differ.
  bool Matches(std::string_view user, std::string_view stored, std::string_view password);

  // Records a login that the full check accepted, replacing what `user` had.
  void Remember(std::string_view user, std::string_view stored, std::string_view password);

  // Drops every entry (the user table was replaced, the server stops).
  void Clear();

  size_t Size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    std::string user;
    Digest digest;
    Clock::time_point expires;
  };

  Digest DigestOf(std::string_view user, std::string_view stored, std::string_view password) const;

  const size_t capacity_;
  const Clock::duration lifetime_;
  const std::function<Clock::time_point()> now_;
  std::array<unsigned char, 32> key_{};

  mutable std::mutex lock_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_user_;
};

}  // namespace quillbox::app
