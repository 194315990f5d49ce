#pragma once

#include <stdexcept>
#include <string>

namespace quillbox::net {

// A socket call failed. The message names the call and the system's reason.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A listening socket could not bind its address: the port is taken, or the
// process may not use it. what() is the fixed text callers show; the system's
// reason is kept for a fuller message.
class BindError : public SocketError {
 public:
  BindError(const std::string& text, int error_number)
      : SocketError(text), error_number_(error_number) {}
  int ErrorNumber() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// The peer closed the connection (or it was shut down by a stop) while a read
// or write was under way.
class ConnectionClosedError : public SocketError {
 public:
  ConnectionClosedError() : SocketError("Connection Closed Gracefully.") {}
};

// Builds the message for a failed call from errno.
std::string SocketErrorText(const std::string& what, int error_number);

}  // namespace quillbox::net
