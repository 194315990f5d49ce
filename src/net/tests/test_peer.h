#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "net/tcp.h"

// The far end of the sockets under test, in plain system calls, with a
// time-out on every blocking step so that a hang fails the test instead.
namespace quillbox::net::test {

inline constexpr std::chrono::seconds kStepTimeout{5};

// A client socket connected to 127.0.0.1:port (from `local_port` when it is
// not 0); its reads and writes give up after kStepTimeout.
UniqueFd ConnectClient(uint16_t port, uint16_t local_port = 0);
// Local port of a socket.
uint16_t PortOf(int fd);
// Reads until the peer closes or `limit` bytes came; "" after a time-out too.
std::string ReadAll(int fd, size_t limit = static_cast<size_t>(-1));
// Makes the next close send a reset instead of an orderly end.
void CloseWithReset(UniqueFd& fd);
// A socket listening on 127.0.0.1 at a port the system chooses.
UniqueFd ListenAnywhere();
// Whether this process may listen on 127.0.0.1:port right now.
bool PortIsFree(uint16_t port);

// One accepted control connection and its client end.
struct ControlPair {
  std::unique_ptr<TcpConnection> server;
  UniqueFd client;
};
ControlPair MakeControlPair();

// Runs `work` on its own thread and waits at most kStepTimeout for its result;
// nullopt when it did not finish (the thread is then left behind, so what it
// uses must be shared with it, not borrowed).
template <typename Work>
auto FinishesInTime(Work work) -> std::optional<decltype(work())> {
  auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(kStepTimeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace quillbox::net::test
