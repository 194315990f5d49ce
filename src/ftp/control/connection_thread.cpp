#include "ftp/control/connection_thread.h"

#include <system_error>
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

}  // namespace quillbox::ftp
