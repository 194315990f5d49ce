#pragma once

namespace quillbox::ftp {

// The one data connection of a session. Transfers are not served yet; the
// session only needs to own (and drop) one.
class TIdDataChannel {
 public:
  virtual ~TIdDataChannel() = default;
  // Wakes a transfer blocked on the data connection; called by a stop from
  // another thread.
  virtual void Shutdown() noexcept {}
};

}  // namespace quillbox::ftp
