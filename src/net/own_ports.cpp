/*
 * Keeps one process-wide table of how many marks name each port, behind a single mutex. A non-zero
 * mark adds one when built and takes it back in Release, which the destructor and move assignment
 * both use. Moving passes the port on and leaves 0 behind, so the count stays as it was.
 */
#include "net/own_ports.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quillbox::net {

namespace {

struct Marks {
  std::mutex lock;
  std::unordered_map<uint16_t, int> count;  // ports are shared with SO_REUSEADDR
};

// Never destroyed: a connection thread may still close a listener while the
// process exits.
Marks& AllMarks() {
  static Marks* marks = new Marks;
  return *marks;
}

}  // namespace

OwnListeningPort::OwnListeningPort(uint16_t port) : port_(port) {
  if (port_ == 0) return;
  Marks& marks = AllMarks();
  std::scoped_lock lock(marks.lock);
  ++marks.count[port_];
}

OwnListeningPort::~OwnListeningPort() { Release(); }

OwnListeningPort::OwnListeningPort(OwnListeningPort&& other) noexcept
    : port_(std::exchange(other.port_, 0)) {}

OwnListeningPort& OwnListeningPort::operator=(OwnListeningPort&& other) noexcept {
  if (this != &other) {
    Release();
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

bool OwnListeningPort::IsOwn(uint16_t port) {
  Marks& marks = AllMarks();
  std::scoped_lock lock(marks.lock);
  return marks.count.contains(port);
}

void OwnListeningPort::Release() noexcept {
  if (port_ == 0) return;
  Marks& marks = AllMarks();
  std::scoped_lock lock(marks.lock);
  const auto found = marks.count.find(port_);
  // IsOwn only asks whether the key exists, so the entry must go with its last mark.
  if (found != marks.count.end() && --found->second <= 0) marks.count.erase(found);
  port_ = 0;
}

}  // namespace quillbox::net
