#include "app/password_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace quillbox::app {
namespace {

constexpr size_t kUserTableWidth = 100;

// SHA-512 crypt of "password", as a table imported from elsewhere might hold.
constexpr char kSha512OfPassword[] =
    "$6$Tdm6tZ1CUiHIYD8k$7Ck6bEiE8UNIH5vlVv0N."
    "bCxj9d3Whh8EktmG7DruW5GUHXk6yeeqDilCoa7VHuLMjaQ0YABwvA"
    "L/5MDawqNV/";

TEST(PasswordHashTest, PlainTextIsComparedExactly) {
  struct Case {
    std::string stored;
    std::string given;
    bool accepted;
  };
  const Case cases[] = {
      {"secret", "secret", true},
      {"secret", "Secret", false},
      {"secret", "secret ", false},
      {"secret", "secre", false},
      {"secret", "", false},
      {"", "", true},
      {"", "x", false},
      {"$notahash", "$notahash", true},
      {"$y$", "$y$", true},
      {"$y$j9T$salt", "$y$j9T$salt", true},
      {"$2b$08$abcdefghijklmnopqrstuv", "x", false},
      {"$6$abc$xyz", "$6$abc$xyz", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    EXPECT_FALSE(IsPasswordHash(c.stored));
    EXPECT_EQ(c.accepted, VerifyPassword(c.given, c.stored));
  }
}

TEST(PasswordHashTest, YescryptWhenTheFieldIsWideEnough) {
  const std::string hash = HashPassword("correct horse", kUserTableWidth);
  EXPECT_EQ("$y$", hash.substr(0, 3));
  EXPECT_LE(hash.size(), kUserTableWidth);
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(VerifyPassword("correct horse", hash));
  EXPECT_FALSE(VerifyPassword("correct horsE", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  // The stored text itself is not the password.
  EXPECT_FALSE(VerifyPassword(hash, hash));
  EXPECT_NE(hash, HashPassword("correct horse", kUserTableWidth)) << "salt must differ";
}

// The cost a data directory chose goes into the hash's parameters; a cost under
// the least, or one the library cannot make, is taken as the nearest it can.
TEST(PasswordHashTest, TheChosenCostIsTheHashes) {
  const auto parameters = [](const std::string& hash) { return hash.substr(0, hash.find('$', 3)); };
  const std::string least = HashPassword("pw", kUserTableWidth);
  const std::string dearer = HashPassword("pw", kUserTableWidth, kYescryptCost + 1);
  EXPECT_NE(parameters(least), parameters(dearer));
  EXPECT_TRUE(VerifyPassword("pw", dearer));
  EXPECT_FALSE(VerifyPassword("pW", dearer));
  EXPECT_EQ(parameters(least), parameters(HashPassword("pw", kUserTableWidth, 0)));
  EXPECT_EQ(parameters(least), parameters(HashPassword("pw", kUserTableWidth, 1)));
  // Whatever the machine's speed, the choice is never under the least cost.
  EXPECT_EQ(kYescryptCost, ChooseYescryptCost(std::chrono::milliseconds(0)));
  const unsigned long chosen = ChooseYescryptCost();
  EXPECT_GE(chosen, kYescryptCost);
  EXPECT_LE(chosen, kMaxYescryptCost);
}

TEST(PasswordHashTest, BcryptWhenYescryptDoesNotFit) {
  const std::string yescrypt = HashPassword("pw", kUserTableWidth);
  for (size_t width : {yescrypt.size() - 1, kBcryptHashLength}) {
    SCOPED_TRACE(width);
    const std::string hash = HashPassword("pw", width);
    EXPECT_EQ("$2b$", hash.substr(0, 4));
    EXPECT_EQ(kBcryptHashLength, hash.size());
    EXPECT_TRUE(VerifyPassword("pw", hash));
    EXPECT_FALSE(VerifyPassword("pW", hash));
  }
}

TEST(PasswordHashTest, TooNarrowForEitherHashProducesNothing) {
  for (size_t width : {kBcryptHashLength - 1, size_t{20}, size_t{0}}) {
    SCOPED_TRACE(width);
    try {
      HashPassword("pw-not-in-message", width);
      ADD_FAILURE() << "hashed";
    } catch (const PasswordHashError& error) {
      EXPECT_NE(std::string::npos, std::string(error.what()).find("too narrow"));
      EXPECT_EQ(std::string::npos, std::string(error.what()).find("pw-not-in-message"));
    }
  }
}

TEST(PasswordHashTest, AHashIsNeverHashedTwice) {
  const std::string yescrypt = HashPassword("pw", kUserTableWidth);
  const std::string bcrypt = HashPassword("pw", kBcryptHashLength);
  for (const std::string& hash : {yescrypt, bcrypt, std::string(kSha512OfPassword)}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(hash, HashPassword(hash, 200));
  }
  EXPECT_EQ(bcrypt, HashPassword(bcrypt, kBcryptHashLength));
  // A hash wider than the field cannot be stored as it is, nor hashed again.
  EXPECT_THROW(HashPassword(yescrypt, kBcryptHashLength), PasswordHashError);
}

TEST(PasswordHashTest, OtherCryptHashesAreVerified) {
  EXPECT_TRUE(IsPasswordHash(kSha512OfPassword));
  EXPECT_TRUE(VerifyPassword("password", kSha512OfPassword));
  EXPECT_FALSE(VerifyPassword("Password", kSha512OfPassword));
}

TEST(PasswordHashTest, NulBytesNeverCutAPasswordShort) {
  const std::string hash = HashPassword("pw", kUserTableWidth);
  EXPECT_FALSE(VerifyPassword(std::string("pw\0extra", 8), hash));
  EXPECT_THROW(HashPassword(std::string("pw\0extra", 8), kUserTableWidth), PasswordHashError);
}

}  // namespace
}  // namespace quillbox::app

namespace quillbox::app {
namespace {

// A login never succeeds without a stored account or with an empty password on either
// side; the dummy hash, made from a secret, admits no one.
TEST(PasswordHashTest, LoginsNeedAnAccountAndAPassword) {
  const std::string dummy = DummyHash(kUserTableWidth);
  const std::string hash = HashPassword("right", kUserTableWidth);
  const std::string empty_hash = HashPassword("", kUserTableWidth);
  const std::string plain = "plain";
  const std::string nothing;
  struct Case {
    const char* name;
    const std::string* stored;
    std::string given;
    bool admitted;
  };
  const Case cases[] = {
      {"hash, right", &hash, "right", true},
      {"hash, wrong", &hash, "wrong", false},
      {"hash, empty", &hash, "", false},
      {"plain, right", &plain, "plain", true},
      {"plain, empty", &plain, "", false},
      {"empty stored", &nothing, "", false},
      {"empty stored, text", &nothing, "x", false},
      {"no account", nullptr, "", false},
      {"no account, text", nullptr, "right", false},
      {"hash of empty", &empty_hash, "", false},
      {"the dummy itself", &dummy, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.admitted, VerifyLogin(c.given, c.stored, dummy));
  }
  EXPECT_TRUE(IsPasswordHash(dummy));
  EXPECT_NE(dummy, DummyHash(kUserTableWidth));  // a fresh secret each time
}

}  // namespace
}  // namespace quillbox::app
