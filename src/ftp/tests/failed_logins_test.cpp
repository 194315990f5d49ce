#include "ftp/control/failed_logins.h"

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using Clock = FailedLogins::Clock;

constexpr milliseconds kCap(3000);

// One attempt at `name` refused at `now`: how long its answer waits.
milliseconds Refuse(FailedLogins& gate, const std::string& name, Clock::time_point now) {
  std::optional<FailedLogins::Attempt> attempt = gate.Begin(name, now);
  EXPECT_TRUE(attempt.has_value()) << name;
  if (!attempt) return milliseconds(-1);
  return std::chrono::duration_cast<milliseconds>(attempt->Refused(kCap, now) - now);
}

TEST(FailedLoginsTest, TheDelayGrowsPerNameAndEndsWithASuccessOrTheWindow) {
  FailedLogins gate;
  const auto start = Clock::time_point() + 24h;
  // Doubling from a quarter of a second, up to the cap; each refusal comes
  // after the one before was answered.
  EXPECT_EQ(250ms, Refuse(gate, "alice", start));
  EXPECT_EQ(500ms, Refuse(gate, "alice", start + 1s));
  EXPECT_EQ(1000ms, Refuse(gate, "alice", start + 2s));
  EXPECT_EQ(2000ms, Refuse(gate, "alice", start + 4s));
  EXPECT_EQ(3000ms, Refuse(gate, "alice", start + 7s));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(3000ms, Refuse(gate, "alice", start + 10s + i * 3s));
  }
  // Another name has its own count.
  EXPECT_EQ(250ms, Refuse(gate, "bob", start + 10s));
  // A success forgets the name's failures; so does a quiet window.
  const auto later = start + 10min;
  gate.Begin("alice", later)->Succeeded();
  EXPECT_EQ(250ms, Refuse(gate, "alice", later));
  EXPECT_EQ(500ms, Refuse(gate, "bob", later));
  EXPECT_EQ(250ms, Refuse(gate, "bob", later + FailedLogins::kWindow + 1s));
}

// Each connection waited its own delay, so a hundred connections made a
// hundred guesses at one account in the time one connection made one.
TEST(FailedLoginsTest, RefusalsOfOneNameAreAnsweredOneAfterAnother) {
  FailedLogins gate;
  const auto now = Clock::time_point() + 24h;
  std::vector<FailedLogins::Attempt> attempts;
  for (unsigned i = 0; i < FailedLogins::kMaxAttemptsPerName; ++i) {
    std::optional<FailedLogins::Attempt> attempt = gate.Begin("alice", now);
    ASSERT_TRUE(attempt.has_value()) << i;
    attempts.push_back(std::move(*attempt));
  }
  // Past the bound an attempt is not admitted; other names are.
  EXPECT_FALSE(gate.Begin("alice", now).has_value());
  EXPECT_TRUE(gate.Begin("bob", now).has_value());
  // All refused at once, they are answered one delay after another.
  const milliseconds expected[] = {250ms, 750ms, 1750ms, 3750ms, 6750ms, 9750ms, 12750ms};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(now + expected[i], attempts[i].Refused(kCap, now)) << i;
  }
  // An attempt that ends frees its place, answered or not.
  attempts.pop_back();
  std::optional<FailedLogins::Attempt> next = gate.Begin("alice", now);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(gate.Begin("alice", now).has_value());
  // A refusal after a success is not answered before those still waiting.
  next->Succeeded();
  EXPECT_EQ(now + 12750ms + 250ms, next->Refused(kCap, now));
}

TEST(FailedLoginsTest, CyclingNamesKeepsMemoryBoundedAndTheNewestCounts) {
  FailedLogins gate;
  const auto start = Clock::time_point() + 24h;
  // A name with an attempt under way all along: never forgotten, nor its count of places.
  std::optional<FailedLogins::Attempt> held = gate.Begin("held", start);
  EXPECT_EQ(250ms, Refuse(gate, "target", start));
  for (size_t i = 0; i < 3 * FailedLogins::kMaxNames; ++i) {
    Refuse(gate, "name" + std::to_string(i), start + milliseconds(i));
    // The name under attack keeps failing too, so it stays among the newest.
    if (i % 100 == 0) Refuse(gate, "target", start + milliseconds(i));
  }
  EXPECT_EQ(3000ms, Refuse(gate, "target", start + 15min));
  std::vector<FailedLogins::Attempt> more;
  while (std::optional<FailedLogins::Attempt> attempt = gate.Begin("held", start + 15min)) {
    more.push_back(std::move(*attempt));
  }
  EXPECT_EQ(FailedLogins::kMaxAttemptsPerName - 1, more.size());
  // Only a name's first bytes are kept: 64 KiB names cost no more than short ones.
  const std::string long_name(FailedLogins::kMaxNameLength, 'x');
  EXPECT_EQ(250ms, Refuse(gate, long_name + "1", start + 15min));
  EXPECT_EQ(500ms, Refuse(gate, long_name + std::string(65536, '2'), start + 15min + 1s));
}

}  // namespace
}  // namespace quillbox::ftp
