#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillbox::app {

// A password could not be hashed (field too narrow, bad input, the library
// failed). The message never holds the password.
class PasswordHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The least yescrypt cost a new password gets: one verification takes some
// 8–30 ms on a desktop of today. Each step up doubles the time. A data
// directory may ask for more (ChooseYescryptCost, ReadPasswordCost), never less.
inline constexpr unsigned long kYescryptCost = 4;
// yescrypt's costs stop here (libxcrypt refuses more).
inline constexpr unsigned long kMaxYescryptCost = 11;
inline constexpr unsigned long kBcryptCost = 7;
// What one verification of a new password may take on the machine that sets up
// a data directory: a login stays well under a tenth of a second, even with a
// few at once on two cores, while guessing costs as much as the machine allows.
inline constexpr std::chrono::milliseconds kPasswordTimeBudget{25};
// A bcrypt hash is always this long; narrower fields cannot hold a hash.
inline constexpr size_t kBcryptHashLength = 60;

// True when `stored` is in the hashed form: a whole "$"-prefixed hash of a
// method libxcrypt knows. Anything else, "$y$" alone included, is a plain-text
// password. Costs one hash computation.
bool IsPasswordHash(std::string_view stored);

// Checks `given` against the stored value: a hash is verified with
// libxcrypt, a plain-text value must be equal byte for byte. Both compares
// take the same time wherever the texts differ. Thread-safe. Slow for a hash
// (by design): call it without holding UserTableLock.
bool VerifyPassword(std::string_view given, std::string_view stored);

// VerifyPassword for a login, taking the time of one hash computation whatever it is
// given, so that the time does not tell whether the user exists: with no stored
// password (no such account), an empty one or a plain-text one, it verifies against
// `dummy` (DummyHash) first and ignores the result. Never accepts an empty password,
// given or stored.
bool VerifyLogin(std::string_view given, const std::string* stored, std::string_view dummy);

// A hash of a random secret that no one knows, at the cost a new password gets in a
// field of `field_width` characters with `yescrypt_cost` (bcrypt's when the field holds no hash).
// Slow: make it once, before logins begin. Thread-safe.
std::string DummyHash(size_t field_width, unsigned long yescrypt_cost = kYescryptCost);

// The value to store for a new password in a field of `field_width`
// characters: a yescrypt hash ("$y$") of `yescrypt_cost` (at least
// kYescryptCost), or a bcrypt hash ("$2b$") when yescrypt's does not fit. A
// value already in the hashed form comes back unchanged, never hashed again.
// Throws PasswordHashError when the field is too narrow for either hash (or for
// the given hash), or the password holds a NUL byte; nothing is produced then.
// Thread-safe.
std::string HashPassword(std::string_view password, size_t field_width,
                         unsigned long yescrypt_cost = kYescryptCost);

// The largest yescrypt cost, from kYescryptCost up, whose verification takes no
// longer than `budget` on this machine, found by timing one verification at
// each cost in turn. Takes up to about twice the budget per step tried.
unsigned long ChooseYescryptCost(std::chrono::milliseconds budget = kPasswordTimeBudget);

}  // namespace quillbox::app
