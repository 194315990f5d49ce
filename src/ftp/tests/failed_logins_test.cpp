#include "ftp/control/failed_logins.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(FailedLoginsTest, TheDelayGrowsPerNameAndEndsWithASuccessOrTheWindow) {
  FailedLogins failures;
  const auto start = FailedLogins::Clock::time_point() + 24h;
  const milliseconds cap(3000);
  // Doubling from a quarter of a second, up to the cap.
  EXPECT_EQ(250ms, failures.RecordFailure("alice", cap, start));
  EXPECT_EQ(500ms, failures.RecordFailure("alice", cap, start + 1s));
  EXPECT_EQ(1000ms, failures.RecordFailure("alice", cap, start + 2s));
  EXPECT_EQ(2000ms, failures.RecordFailure("alice", cap, start + 3s));
  EXPECT_EQ(3000ms, failures.RecordFailure("alice", cap, start + 4s));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(3000ms, failures.RecordFailure("alice", cap, start + 5s));
  // Another name has its own count.
  EXPECT_EQ(250ms, failures.RecordFailure("bob", cap, start + 5s));
  // A success forgets the name's failures; so does a quiet window.
  failures.RecordSuccess("alice");
  EXPECT_EQ(250ms, failures.RecordFailure("alice", cap, start + 6s));
  EXPECT_EQ(500ms, failures.RecordFailure("bob", cap, start + 6s));
  EXPECT_EQ(250ms, failures.RecordFailure("bob", cap, start + 6s + FailedLogins::kWindow + 1s));
}

TEST(FailedLoginsTest, CyclingNamesKeepsMemoryBoundedAndTheNewestCounts) {
  FailedLogins failures;
  const auto start = FailedLogins::Clock::time_point() + 24h;
  const milliseconds cap(3000);
  EXPECT_EQ(250ms, failures.RecordFailure("target", cap, start));
  for (size_t i = 0; i < 3 * FailedLogins::kMaxNames; ++i) {
    failures.RecordFailure("name" + std::to_string(i), cap, start + milliseconds(i));
    // The name under attack keeps failing too, so it stays among the newest.
    if (i % 100 == 0) failures.RecordFailure("target", cap, start + milliseconds(i));
  }
  EXPECT_EQ(3000ms, failures.RecordFailure("target", cap, start + 1h / 4));
  // Only a name's first bytes are kept: 64 KiB names cost no more than short ones.
  const std::string long_name(FailedLogins::kMaxNameLength, 'x');
  EXPECT_EQ(250ms, failures.RecordFailure(long_name + "1", cap, start + 1h / 4));
  EXPECT_EQ(500ms,
            failures.RecordFailure(long_name + std::string(65536, '2'), cap, start + 1h / 4));
}

}  // namespace
}  // namespace quillbox::ftp
