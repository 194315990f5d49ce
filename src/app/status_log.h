#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace quillbox::app {

// The status log: lines are stamped when they are added, on any thread, and
// queued for the thread that shows them (the window, or the headless main
// loop). Adding never waits for that thread.
class StatusLog {
 public:
  StatusLog();

  // A longer message is cut there, with an ellipsis.
  static constexpr size_t kMaxMessageCharacters = 256;

  // Stamps the message with the local date and time ("5-3-26 09:07:02 - msg"),
  // control characters shown escaped.
  void AddStatusLine(std::string_view message);

  // Lines added since the last call, in the order they were added.
  std::vector<std::string> TakeLines();
  // Readable while lines wait to be taken (an eventfd), for poll().
  int NotifyFd() const noexcept { return notify_.Get(); }

 private:
  std::mutex lock_;  // guards pending_
  std::vector<std::string> pending_;
  UniqueFd notify_;
};

}  // namespace quillbox::app
