#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace quillbox::ftp {

// A thread with a stack of a chosen size, which std::thread cannot be given.
// Joined when destroyed, as std::jthread is; neither copied nor moved, since
// the running thread holds on to it.
class ConnectionThread {
 public:
  ConnectionThread() = default;
  ~ConnectionThread();
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  // Runs `body` on a new thread with `stack_size` bytes of stack. Throws
  // std::system_error when no thread can be made. Called once.
  void Start(std::function<void()> body, size_t stack_size);
  bool Joinable() const noexcept { return started_; }
  void Join();

 private:
  static void* Run(void* self) noexcept;

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};

// Gives the pages of the calling thread's stack below the caller's frame back
// to the system: they hold nothing the thread still needs, and read as zero
// when a later call reaches them again. For a thread about to wait long.
void ReleaseUnusedStack() noexcept;

}  // namespace quillbox::ftp
