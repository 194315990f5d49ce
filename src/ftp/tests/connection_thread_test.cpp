#include "ftp/control/connection_thread.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

// The connection threads' own size; a sanitizer's thread-local state takes
// part of a thread's stack area, and its frames are larger.
#ifdef QB_SANITIZED
constexpr size_t kStack = 8 * 1024 * 1024;
#else
constexpr size_t kStack = 512 * 1024;
#endif
constexpr size_t kDeep = 256 * 1024;

// Fills kDeep bytes of stack below the caller and returns a sum of them, so
// that nothing of it can be left out.
__attribute__((noinline)) int TouchDeepStack(uintptr_t* lowest) {
  volatile char block[kDeep];
  std::memset(const_cast<char*>(block), 1, sizeof block);
  *lowest = reinterpret_cast<uintptr_t>(block);
  int sum = 0;
  for (size_t i = 0; i < sizeof block; i += 4096) sum += block[i];
  return sum;
}

// Whether `address` lies in the calling thread's stack; a sanitizer may keep
// locals elsewhere.
bool OnOwnStack(uintptr_t address) {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return false;
  void* low = nullptr;
  size_t size = 0;
  ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  const auto start = reinterpret_cast<uintptr_t>(low);
  return address >= start && address < start + size;
}

// Resident pages of [start, start + length), page-aligned.
size_t ResidentPages(uintptr_t start, size_t length) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = start & ~(page - 1);
  const size_t pages = (start + length - first + page - 1) / page;
  std::vector<unsigned char> state(pages);
  if (::mincore(reinterpret_cast<void*>(first), pages * page, state.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char s : state) resident += s & 1;
  return resident;
}

// Idle connections give back what their deepest command touched, and keep
// what their own frames hold.
TEST(ConnectionThreadTest, ReleasedStackBelowTheFrameIsGivenBackAndUsableAgain) {
  size_t before = 0, after = 0, again = 0;
  int sum = 0, sum_again = 0;
  uint64_t kept = 0;
  bool on_stack = false;
  ConnectionThread thread;
  thread.Start(
      [&] {
        volatile uint64_t own = 0x5eed5eed5eed5eedULL;
        uintptr_t lowest = 0;
        sum = TouchDeepStack(&lowest);
        on_stack = OnOwnStack(lowest);
        // The lowest pages of the block, well away from this frame.
        before = ResidentPages(lowest, kDeep / 2);
        ReleaseUnusedStack();
        after = ResidentPages(lowest, kDeep / 2);
        kept = own;
        sum_again = TouchDeepStack(&lowest);
        again = ResidentPages(lowest, kDeep / 2);
      },
      kStack);
  thread.Join();
  EXPECT_FALSE(thread.Joinable());
  EXPECT_EQ(0x5eed5eed5eed5eedULL, kept);
  EXPECT_EQ(static_cast<int>(kDeep / 4096), sum);
  EXPECT_EQ(sum, sum_again);
  if (!on_stack) GTEST_SKIP() << "locals kept off the thread's stack";
  EXPECT_GT(before, 0u);
  EXPECT_EQ(0u, after);
  EXPECT_EQ(before, again);
}

TEST(ConnectionThreadTest, RunsItsBodyOnAStackOfTheAskedSize) {
  size_t size = 0;
  ConnectionThread thread;
  thread.Start(
      [&] {
        pthread_attr_t attributes;
        ASSERT_EQ(0, ::pthread_getattr_np(::pthread_self(), &attributes));
        void* low = nullptr;
        ::pthread_attr_getstack(&attributes, &low, &size);
        ::pthread_attr_destroy(&attributes);
      },
      kStack);
  thread.Join();
  EXPECT_GE(size, kStack);
  EXPECT_LT(size, 2 * kStack);
}

}  // namespace
}  // namespace quillbox::ftp
