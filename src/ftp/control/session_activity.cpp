#include "ftp/control/session_activity.h"

#include <utility>

#include "net/telnet_line_reader.h"

namespace quillbox::ftp {

namespace {

// A view shows no more of a line than this.
constexpr size_t kShownCommand = 120;

}  // namespace

SessionActivity::SessionActivity(uint64_t id, uint16_t client_port)
    : id_(id), client_port_(client_port) {}

template <class Change>
void SessionActivity::Update(Change change) {
  // Only the connection's own thread writes: no other change can come between
  // the copy and the store, and it reads its own pointer without the lock.
  auto texts = std::make_shared<Texts>(*texts_);
  change(*texts);
  std::shared_ptr<const Texts> old;
  {
    std::scoped_lock lock(texts_lock_);
    old = std::exchange(texts_, std::move(texts));
  }
}

void SessionActivity::SetUser(std::string user) {
  Update([&user](Texts& texts) { texts.user = std::move(user); });
}

void SessionActivity::SetCommand(const std::string& line) {
  std::string shown = net::IsPasswordLine(line) ? "PASS ***" : line.substr(0, kShownCommand);
  Update([&shown](Texts& texts) { texts.command = std::move(shown); });
}

void SessionActivity::ClearCommand() {
  Update([](Texts& texts) { texts.command.clear(); });
}

void SessionActivity::BeginTransfer(std::string file) {
  bytes_.store(0, std::memory_order_relaxed);
  Update([&file](Texts& texts) {
    texts.file = std::move(file);
    texts.transfer_since = std::chrono::steady_clock::now();
  });
}

void SessionActivity::EndTransfer() {
  Update([](Texts& texts) { texts.file.clear(); });
}

ConnectionInfo SessionActivity::Read() const {
  std::shared_ptr<const Texts> texts;
  {
    std::scoped_lock lock(texts_lock_);
    texts = texts_;
  }
  ConnectionInfo info;
  info.id = id_;
  info.client_port = client_port_;
  info.connected_since = connected_since_;
  info.user = texts->user;
  info.command = texts->command;
  info.file = texts->file;
  info.transfer_since = texts->transfer_since;
  info.bytes_moved = info.file.empty() ? 0 : bytes_.load(std::memory_order_relaxed);
  return info;
}

}  // namespace quillbox::ftp
