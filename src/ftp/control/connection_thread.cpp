#include "ftp/control/connection_thread.h"

#include <cstdint>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quillbox::ftp {

ConnectionThread::~ConnectionThread() { Join(); }

void ConnectionThread::Start(std::function<void()> body, size_t stack_size) {
  body_ = std::move(body);
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    error = ::pthread_attr_setstacksize(&attributes, stack_size);
    if (error == 0) error = ::pthread_create(&thread_, &attributes, &Run, this);
    ::pthread_attr_destroy(&attributes);
  }
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  started_ = true;
}

void ConnectionThread::Join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

void* ConnectionThread::Run(void* self) noexcept {
  // An exception that escapes the body ends the program, as with std::thread.
  static_cast<ConnectionThread*>(self)->body_();
  return nullptr;
}

void ReleaseUnusedStack() noexcept {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const int error = ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // A whole page below this frame stays: madvise's own call, and the 128
  // bytes under the stack pointer that the x86-64 ABI lets a function use,
  // live there.
  const uintptr_t end = (here & ~(page - 1)) - page;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  if (end <= start || here - reinterpret_cast<uintptr_t>(low) > size) return;
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace quillbox::ftp
