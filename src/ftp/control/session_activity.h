#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quillbox::ftp {

// What one connection is doing, as a view of the connections shows it.
struct ConnectionInfo {
  uint64_t id = 0;           // unique for the life of the process
  uint16_t client_port = 0;  // the client's end of the control connection
  std::chrono::system_clock::time_point connected_since;
  std::string user;         // empty before login
  std::string command;      // the command line being run, a password masked; empty between commands
  std::string file;         // the file of the transfer that runs, else empty
  int64_t bytes_moved = 0;  // by that transfer so far
  std::chrono::steady_clock::time_point transfer_since;
};

// The connection's side of ConnectionInfo. Its own thread writes it, any
// thread may read it, and neither waits for the other's work: the texts are
// replaced whole, under a lock held only to copy a pointer; the byte count is
// a counter.
class SessionActivity {
 public:
  SessionActivity(uint64_t id, uint16_t client_port);

  void SetUser(std::string user);
  // `line` as the client sent it; a password is masked here.
  void SetCommand(const std::string& line);
  void ClearCommand();
  void BeginTransfer(std::string file);
  void EndTransfer();
  void AddBytes(int64_t count) noexcept { bytes_.fetch_add(count, std::memory_order_relaxed); }
  // Marked by the connection's thread as it ends; a view drops it then.
  void MarkEnded() noexcept { ended_.store(true, std::memory_order_release); }
  bool Ended() const noexcept { return ended_.load(std::memory_order_acquire); }

  uint64_t Id() const noexcept { return id_; }
  ConnectionInfo Read() const;

 private:
  struct Texts {
    std::string user;
    std::string command;
    std::string file;
    std::chrono::steady_clock::time_point transfer_since;
  };
  // Replaces the texts by a copy changed by `change`.
  template <class Change>
  void Update(Change change);

  const uint64_t id_;
  const uint16_t client_port_;
  const std::chrono::system_clock::time_point connected_since_ = std::chrono::system_clock::now();
  mutable std::mutex texts_lock_;  // guards the pointer texts_, never what it points to
  std::shared_ptr<const Texts> texts_ = std::make_shared<const Texts>();
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace quillbox::ftp
