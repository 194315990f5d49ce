#include "app/login_cache.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::app {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  LoginCache::Clock::time_point now{};
  auto Source() {
    return [this] { return now; };
  }
};

TEST(LoginCacheTest, OnlyTheSameUserStoredValueAndPasswordMatch) {
  struct Case {
    const char* what;
    const char* user;
    const char* stored;
    const char* password;
    bool matches;
  };
  const Case cases[] = {
      {"the remembered login", "anna", "$y$hash-1", "segreto", true},
      {"a wrong password", "anna", "$y$hash-1", "segreta", false},
      {"an empty password", "anna", "$y$hash-1", "", false},
      {"the password with a byte more", "anna", "$y$hash-1", "segreto\n", false},
      {"a changed stored hash", "anna", "$y$hash-2", "segreto", false},
      {"another user with the same password", "anne", "$y$hash-1", "segreto", false},
      {"the name in other letters", "ANNA", "$y$hash-1", "segreto", false},
      // Length-prefixed parts: moving bytes from one part to the next is no match.
      {"bytes moved between name and hash", "ann", "a$y$hash-1", "segreto", false},
      {"bytes moved between hash and password", "anna", "$y$hash-1s", "egreto", false},
  };
  LoginCache cache;
  cache.Remember("anna", "$y$hash-1", "segreto");
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, cache.Matches(c.user, c.stored, c.password)) << c.what;
  }
  EXPECT_EQ(1u, cache.Size());
}

TEST(LoginCacheTest, EntriesExpireALifetimeAfterTheCheckThatMadeThem) {
  ManualClock clock;
  LoginCache cache(16, 1h, clock.Source());
  cache.Remember("anna", "h", "p");
  clock.now += 59min;
  EXPECT_TRUE(cache.Matches("anna", "h", "p"));
  // Using an entry does not make it live longer: a full check comes at least hourly.
  clock.now += 1min;
  EXPECT_FALSE(cache.Matches("anna", "h", "p"));
  EXPECT_EQ(0u, cache.Size());
  cache.Remember("anna", "h", "p");
  EXPECT_TRUE(cache.Matches("anna", "h", "p"));
}

TEST(LoginCacheTest, TheLeastRecentlyUsedEntryGoesWhenFull) {
  LoginCache cache(2);
  cache.Remember("a", "h", "p");
  cache.Remember("b", "h", "p");
  EXPECT_TRUE(cache.Matches("a", "h", "p"));
  cache.Remember("c", "h", "p");
  EXPECT_EQ(2u, cache.Size());
  EXPECT_TRUE(cache.Matches("a", "h", "p"));
  EXPECT_FALSE(cache.Matches("b", "h", "p"));
  EXPECT_TRUE(cache.Matches("c", "h", "p"));
  // A new login of a user replaces its entry rather than adding one.
  cache.Remember("c", "h2", "p2");
  EXPECT_EQ(2u, cache.Size());
  EXPECT_FALSE(cache.Matches("c", "h", "p"));
  EXPECT_TRUE(cache.Matches("c", "h2", "p2"));
}

TEST(LoginCacheTest, AnEmptyCacheAndOneOfNoCapacityMatchNothing) {
  LoginCache none(0);
  none.Remember("a", "h", "p");
  EXPECT_FALSE(none.Matches("a", "h", "p"));
  LoginCache cleared;
  cleared.Remember("a", "h", "p");
  cleared.Clear();
  EXPECT_FALSE(cleared.Matches("a", "h", "p"));
}

// Two caches draw different keys: nothing one computes means anything to another.
TEST(LoginCacheTest, EachCacheHasItsOwnKey) {
  LoginCache first;
  LoginCache second;
  first.Remember("a", "h", "p");
  EXPECT_FALSE(second.Matches("a", "h", "p"));
}

// Logins of one user from many threads at once, right and wrong, while others
// fill and evict: a right password matches once remembered, a wrong one never.
TEST(LoginCacheTest, ConcurrentLoginsStayConsistent) {
  LoginCache cache(8);
  std::atomic<int> wrong_matches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string other = "user" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        cache.Remember("anna", "h", "right");
        if (cache.Matches("anna", "h", "wrong")) ++wrong_matches;
        if (t % 2 == 0) {
          cache.Remember(other + "-" + std::to_string(i % 16), "h", "p");
        } else {
          // May miss when the other threads' entries evicted it in between.
          cache.Matches("anna", "h", "right");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong_matches.load());
  EXPECT_LE(cache.Size(), 8u);
  cache.Remember("anna", "h", "right");
  EXPECT_TRUE(cache.Matches("anna", "h", "right"));
}

}  // namespace
}  // namespace quillbox::app
