#pragma once

#include <cerrno>

namespace quillbox {

// Runs a system call again for as long as a signal interrupts it, and returns
// its first result that is not such an interruption. For calls that report a
// failure as a negative result with errno set. Not for close(), whose
// descriptor is gone even when it was interrupted, nor for connect(), whose
// interrupted attempt goes on in the background (see ConnectSocket).
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace quillbox
