#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"

namespace quillbox::ftp::testing {

// Descriptors this process holds now, for checks that nothing leaked.
inline size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// A connection to a port on 127.0.0.1 (the server's, or a passive data port).
inline UniqueFd ConnectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// A small blocking control-connection client for tests. Every read has a
// time-out, so a hung server fails the test instead of hanging the suite.
class FtpTestClient {
 public:
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // whole lines as received, without CR LF
  };

  explicit FtpTestClient(uint16_t port) : fd_(ConnectTo(port)) {}

  void SendRaw(const std::string& bytes) {
    if (::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  void Send(const std::string& line) { SendRaw(line + "\r\n"); }

  // Reads one line ending in CR LF; throws on time-out or when the server closed.
  std::string ReadLine(int timeout_ms = 5000) {
    for (;;) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (!Fill(timeout_ms)) throw std::runtime_error("connection closed");
    }
  }

  Reply ReadReply(int timeout_ms = 5000) {
    Reply reply;
    for (;;) {
      std::string line = ReadLine(timeout_ms);
      reply.lines.push_back(line);
      if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ') {
        reply.code = std::stoi(line.substr(0, 3));
        return reply;
      }
      if (line.size() == 3 && reply.lines.size() == 1) {
        reply.code = std::stoi(line);
        return reply;
      }
    }
  }

  // Sends a line and returns the reply's last line ("530 Not logged in.").
  std::string Command(const std::string& line) {
    Send(line);
    return ReadReply().lines.back();
  }

  // Raw bytes received so far or within the time-out (for Telnet answers).
  std::string ReadRawBytes(size_t count, int timeout_ms = 5000) {
    while (buffer_.size() < count) {
      if (!Fill(timeout_ms)) break;
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, bytes.size());
    return bytes;
  }

  // True when the server closes the connection within the time-out.
  bool WaitClosed(int timeout_ms = 5000) {
    try {
      while (Fill(timeout_ms)) buffer_.clear();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void Close() { fd_.Reset(); }
  int Fd() const { return fd_.Get(); }
  // The client's own port.
  uint16_t LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  bool Fill(int timeout_ms) {
    pollfd entry{fd_.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready == 0) throw std::runtime_error("time-out waiting for the server");
    char chunk[4096];
    const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace quillbox::ftp::testing
