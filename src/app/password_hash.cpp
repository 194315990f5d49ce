#include "app/password_hash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <crypt.h>
#include <cstddef>
#include <cstring>
#include <memory>
#include <semaphore>
#include <sys/random.h>
#include <thread>

#include "base/retry.h"

namespace quillbox::app {

namespace {

constexpr size_t kSaltBytes = 16;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned difference = a.size() != b.size() ? 1 : 0;
  const size_t length = std::max(a.size(), b.size());
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= x ^ y;
  }
  return difference == 0;
}

constexpr std::ptrdiff_t kMaxConcurrentHashes = 64;

std::ptrdiff_t ConcurrentHashes() {
  const auto cores = static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency());
  return std::clamp<std::ptrdiff_t>(cores, 2, kMaxConcurrentHashes);
}

// crypt_data is some 32 KiB: too big for a connection thread's stack.
std::unique_ptr<crypt_data> NewCryptData() { return std::make_unique<crypt_data>(); }

// crypt_r's result, or empty when it failed (it then gives NULL or a text
// starting with "*").
std::string CryptOrEmpty(const std::string& phrase, const std::string& setting) {
  // Each yescrypt run takes megabytes of memory: as many runs at once as the
  // machine has cores, so that a crowd of clients sending PASS together waits
  // its turn instead of growing the server by megabytes per connection.
  static std::counting_semaphore<kMaxConcurrentHashes> slots(ConcurrentHashes());
  slots.acquire();
  const struct Release {
    ~Release() { slots.release(); }
  } release;
  const std::unique_ptr<crypt_data> data = NewCryptData();
  const char* hash = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (hash == nullptr || hash[0] == '*') return {};
  return hash;
}

void FillRandom(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = RetryOnInterrupt([&] { return getrandom(out + filled, size - filled, 0); });
    if (got < 0) {
      throw PasswordHashError(std::string("cannot read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
}

std::string NewHash(const std::string& password, const char* prefix, unsigned long cost) {
  unsigned char salt[kSaltBytes];
  FillRandom(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    throw PasswordHashError(std::string("cannot make a ") + prefix +
                            " salt: " + std::strerror(errno));
  }
  std::string hash = CryptOrEmpty(password, setting);
  if (hash.empty()) throw PasswordHashError(std::string("cannot hash with ") + prefix);
  return hash;
}

// The library knows the method `stored` names. It judges only the prefix:
// "$y$" alone passes.
bool HasHashPrefix(std::string_view stored) {
  if (stored.empty() || stored.front() != '$' || stored.find('\0') != std::string_view::npos) {
    return false;
  }
  switch (crypt_checksalt(std::string(stored).c_str())) {
    case CRYPT_SALT_OK:
    case CRYPT_SALT_METHOD_LEGACY:
    case CRYPT_SALT_TOO_CHEAP:
      return true;
    default:
      return false;
  }
}

// `hash`, made with `stored` as the setting, has the shape of `stored`: then
// `stored` is a whole hash and not a plain text that merely starts like one.
bool IsCompleteHash(const std::string& hash, std::string_view stored) {
  const size_t setting_end = stored.rfind('$') + 1;
  return !hash.empty() && hash.size() == stored.size() &&
         std::string_view(hash).substr(0, setting_end) == stored.substr(0, setting_end);
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
  return HasHashPrefix(stored) && IsCompleteHash(CryptOrEmpty("", std::string(stored)), stored);
}

bool VerifyPassword(std::string_view given, std::string_view stored) {
  if (!HasHashPrefix(stored)) return ConstantTimeEqual(given, stored);
  // The library reads C strings: a NUL would cut the password short.
  const bool has_nul = given.find('\0') != std::string_view::npos;
  const std::string hash =
      CryptOrEmpty(has_nul ? std::string() : std::string(given), std::string(stored));
  if (!IsCompleteHash(hash, stored)) return ConstantTimeEqual(given, stored);
  return !has_nul && ConstantTimeEqual(hash, stored);
}

bool VerifyLogin(std::string_view given, const std::string* stored, std::string_view dummy) {
  const bool usable = stored != nullptr && !stored->empty() && !given.empty();
  if (usable && HasHashPrefix(*stored)) return VerifyPassword(given, *stored);
  VerifyPassword(given, dummy);
  return usable && VerifyPassword(given, *stored);
}

std::string DummyHash(size_t field_width, unsigned long yescrypt_cost) {
  unsigned char secret[kSaltBytes];
  FillRandom(secret, sizeof secret);
  std::string text;
  for (unsigned char byte : secret) text += static_cast<char>('a' + byte % 26);
  return HashPassword(text, std::max(field_width, kBcryptHashLength), yescrypt_cost);
}

std::string HashPassword(std::string_view password, size_t field_width,
                         unsigned long yescrypt_cost) {
  if (IsPasswordHash(password)) {
    if (password.size() > field_width) {
      throw PasswordHashError("The password field (" + std::to_string(field_width) +
                              " characters) is too narrow for the given password hash.");
    }
    return std::string(password);
  }
  if (field_width < kBcryptHashLength) {
    throw PasswordHashError("The password field (" + std::to_string(field_width) +
                            " characters) is too narrow for a hashed password; at least " +
                            std::to_string(kBcryptHashLength) + " are needed.");
  }
  if (password.find('\0') != std::string_view::npos) {
    throw PasswordHashError("A password may not contain a NUL character.");
  }
  const std::string plain(password);
  std::string hash =
      NewHash(plain, "$y$", std::clamp(yescrypt_cost, kYescryptCost, kMaxYescryptCost));
  if (hash.size() <= field_width) return hash;
  hash = NewHash(plain, "$2b$", kBcryptCost);
  if (hash.size() <= field_width) return hash;
  throw PasswordHashError("The password field (" + std::to_string(field_width) +
                          " characters) is too narrow for a hashed password.");
}

unsigned long ChooseYescryptCost(std::chrono::milliseconds budget) {
  unsigned long chosen = kYescryptCost;
  for (unsigned long cost = kYescryptCost; cost <= kMaxYescryptCost; ++cost) {
    const std::string hash = NewHash("calibration", "$y$", cost);
    const auto start = std::chrono::steady_clock::now();
    VerifyPassword("calibration", hash);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > budget) break;
    chosen = cost;
    // The next cost takes twice as long: no need to time what cannot fit.
    if (took * 2 > budget) break;
  }
  return chosen;
}

}  // namespace quillbox::app
