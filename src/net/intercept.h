#pragma once

#include <memory>
#include <string_view>

namespace quillbox::net {

// Sees every block of bytes read from or written to one connection, on that
// connection's own thread, before the bytes are handed on (received) or put on
// the wire (sent). An intercept may throw; the error then ends the connection.
class ConnectionIntercept {
 public:
  virtual ~ConnectionIntercept() = default;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void Receive(std::string_view bytes) = 0;
  virtual void Send(std::string_view bytes) = 0;
};

class TcpConnection;

// Makes one per-connection intercept for every accepted connection. Called from
// the listener thread; must be thread-safe.
class ServerIntercept {
 public:
  virtual ~ServerIntercept() = default;
  virtual std::unique_ptr<ConnectionIntercept> Accept(const TcpConnection& connection) = 0;
};

}  // namespace quillbox::net
