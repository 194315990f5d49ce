#pragma once

#include <cstdint>

namespace quillbox::net {

// Marks a port this process listens on (the control port, a passive data
// port) for as long as the mark lives. An active data connection must never
// reach one of them: a client naming one would have the server connect to
// itself, into another session's transfer.
class OwnListeningPort {
 public:
  OwnListeningPort() = default;
  explicit OwnListeningPort(uint16_t port);
  ~OwnListeningPort();
  OwnListeningPort(OwnListeningPort&& other) noexcept;
  OwnListeningPort& operator=(OwnListeningPort&& other) noexcept;
  OwnListeningPort(const OwnListeningPort&) = delete;
  OwnListeningPort& operator=(const OwnListeningPort&) = delete;

  // Whether some mark names `port` now.
  static bool IsOwn(uint16_t port);

 private:
  void Release() noexcept;

  uint16_t port_ = 0;  // 0: marks nothing
};

}  // namespace quillbox::net
