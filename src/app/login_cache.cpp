/*
 * Lets a repeated login be confirmed by comparing keyed digests. Remember stores one digest per
 * user, and Matches computes it again from the same three strings and compares. The list holds the
 * entries in order of use, and the map finds a list node by user name. The map's keys are views
 * into the names held by those nodes, so both containers change together under the one lock, and a
 * map item goes before its node.
 */
#include "app/login_cache.h"

#include <cstdint>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillbox::app {

namespace {

// Each part goes in with its length first, so that no two different triples
// (say "ab" + "c" and "a" + "bc") make the same message.
void AddPart(std::string& message, std::string_view part) {
  // Eight bytes, lowest first, whatever the length: 300 goes in as 0x2C, 0x01 and six zeros.
  auto size = static_cast<uint64_t>(part.size());
  for (int i = 0; i < 8; ++i) {
    message += static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  message += part;
}

}  // namespace

LoginCache::LoginCache(size_t capacity, Clock::duration lifetime,
                       std::function<Clock::time_point()> now)
    : capacity_(capacity), lifetime_(lifetime), now_(std::move(now)) {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("cannot draw the login cache key");
  }
}

LoginCache::~LoginCache() { OPENSSL_cleanse(key_.data(), key_.size()); }

LoginCache::Digest LoginCache::DigestOf(std::string_view user, std::string_view stored,
                                        std::string_view password) const {
  std::string message;
  // Room for three 8-byte lengths and the texts, so the string never reallocates and leaves behind
  // a copy of the password that the cleanse below would miss.
  message.reserve(24 + user.size() + stored.size() + password.size());
  AddPart(message, user);
  AddPart(message, stored);
  AddPart(message, password);
  Digest digest{};
  unsigned int length = 0;
  const bool done = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         digest.data(), &length) != nullptr &&
                    length == digest.size();
  // The message holds the password: leave none of it in freed memory.
  OPENSSL_cleanse(message.data(), message.size());
  if (!done) throw std::runtime_error("cannot compute a login digest");
  return digest;
}

bool LoginCache::Matches(std::string_view user, std::string_view stored,
                         std::string_view password) {
  if (capacity_ == 0) return false;
  // Computed before the lock is taken, so that logins do not wait for each other's digests.
  const Digest digest = DigestOf(user, stored, password);
  std::scoped_lock lock(lock_);
  const auto found = by_user_.find(user);
  if (found == by_user_.end()) return false;
  const auto entry = found->second;
  if (now_() >= entry->expires) {
    by_user_.erase(found);
    entries_.erase(entry);
    return false;
  }
  // A mismatch leaves the entry in place: a wrong password does not cost the user the remembered
  // login.
  if (CRYPTO_memcmp(digest.data(), entry->digest.data(), digest.size()) != 0) return false;
  // Splicing relinks the node without copying it, so the map's iterator and key stay valid.
  entries_.splice(entries_.begin(), entries_, entry);
  return true;
}

void LoginCache::Remember(std::string_view user, std::string_view stored,
                          std::string_view password) {
  if (capacity_ == 0) return;
  const Digest digest = DigestOf(user, stored, password);
  const Clock::time_point expires = now_() + lifetime_;
  std::scoped_lock lock(lock_);
  if (const auto found = by_user_.find(user); found != by_user_.end()) {
    found->second->digest = digest;
    found->second->expires = expires;
    entries_.splice(entries_.begin(), entries_, found->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    by_user_.erase(entries_.back().user);
    entries_.pop_back();
  }
  // The key must view the node's own string, since the caller's `user` may be gone after the call.
  entries_.push_front(Entry{std::string(user), digest, expires});
  by_user_.emplace(entries_.front().user, entries_.begin());
}

void LoginCache::Clear() {
  std::scoped_lock lock(lock_);
  by_user_.clear();
  entries_.clear();
}

size_t LoginCache::Size() const {
  std::scoped_lock lock(lock_);
  return entries_.size();
}

}  // namespace quillbox::app
