#include "net/tcp.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/retry.h"
#include "net/socket_error.h"
#include "net/socket_ops.h"

namespace quillbox::net {

bool SystemSupportsIPv6() {
  static const bool kSupported = [] {
    const UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.Valid();
  }();
  return kSupported;
}

TcpListener::TcpListener(const std::string& ip, uint16_t port, int backlog) {
  fd_ = NewTcpSocket();
  if (!BindTo(fd_.Get(), ip, port)) throw BindError(kBindErrorText, errno);
  if (::listen(fd_.Get(), backlog) != 0) throw SocketError(SocketErrorText("listen", errno));
  port_ = LocalEndpoint(fd_.Get()).port;
  own_port_ = OwnListeningPort(port_);
  reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

UniqueFd TcpListener::Accept(bool* out_of_descriptors) {
  const auto accept = [this] {
    return RetryOnInterrupt(
        [this] { return ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC); });
  };
  if (out_of_descriptors != nullptr) *out_of_descriptors = false;
  while (!stopped_.load()) {
    // Taken back once the connection refused on it has been closed.
    if (out_of_descriptors != nullptr && !reserve_.Valid()) {
      reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    const int fd = accept();
    if (fd >= 0) return UniqueFd(fd);
    // A reset before the connection was taken costs that one connection only;
    // a stop makes accept fail with EINVAL.
    if ((errno == EMFILE || errno == ENFILE) && reserve_.Valid()) {
      // accept fails at once without a descriptor, whether or not a client
      // waits: only one that does is taken, on the reserve. Without that it
      // would wait, unanswered, until some other connection ended.
      pollfd waiting{fd_.Get(), POLLIN, 0};
      if (RetryOnInterrupt([&] { return ::poll(&waiting, 1, 50); }) <= 0) continue;
      reserve_.Reset();
      const int taken = accept();
      if (taken < 0) continue;
      // A descriptor freed meanwhile lets the reserve come back, and the
      // client in.
      reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      *out_of_descriptors = !reserve_.Valid();
      return UniqueFd(taken);
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 50);
    }
  }
  return UniqueFd();
}

void TcpListener::Stop() noexcept {
  stopped_.store(true);
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

TcpConnection::TcpConnection(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kBufferSize)) {
  // Each reply is one write; Nagle would hold the second of two quick replies
  // until the client's delayed acknowledgement, some 40 ms later.
  const int on = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer_ = PeerEndpoint(fd_.Get());
  local_ = LocalEndpoint(fd_.Get());
}

TcpConnection::~TcpConnection() = default;

bool TcpConnection::FillBuffer() {
  if (Buffered() > 0) return true;
  if (read_stopped_.load()) return false;
  read_pos_ = read_end_ = 0;
  const ssize_t n =
      RetryOnInterrupt([this] { return ::recv(fd_.Get(), buffer_.get(), kBufferSize, 0); });
  if (n > 0) {
    read_end_ = static_cast<size_t>(n);
    if (intercept_) intercept_->Receive(std::string_view(buffer_.get(), read_end_));
    return true;
  }
  // The end of a stopped reading side is not the client's: it may still be written to.
  if (n == 0 && read_stopped_.load()) return false;
  closed_.store(true);
  if (n == 0 || errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) return false;
  throw SocketError(SocketErrorText("recv", errno));
}

bool TcpConnection::WaitForInput(int timeout_ms) {
  if (Buffered() > 0 || read_stopped_.load()) return true;
  pollfd entry{fd_.Get(), POLLIN, 0};
  const int n = RetryOnInterrupt([&] { return ::poll(&entry, 1, timeout_ms); });
  if (n < 0) throw SocketError(SocketErrorText("poll", errno));
  return n > 0;
}

TcpConnection::Waited TcpConnection::WaitForInputOr(int other_fd, int timeout_ms) {
  if (Buffered() > 0 || read_stopped_.load()) return Waited::Input;
  pollfd watched[2] = {{fd_.Get(), POLLIN, 0}, {other_fd, POLLIN, 0}};
  const int n = RetryOnInterrupt([&] { return ::poll(watched, 2, timeout_ms); });
  if (n < 0) throw SocketError(SocketErrorText("poll", errno));
  if (n == 0) return Waited::TimedOut;
  return watched[0].revents != 0 ? Waited::Input : Waited::Other;
}

void TcpConnection::Write(std::string_view bytes) {
  if (closed_.load()) throw ConnectionClosedError();
  if (intercept_) intercept_->Send(bytes);
  while (!bytes.empty()) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) {
      closed_.store(true);
      if (errno == EPIPE || errno == ECONNRESET) throw ConnectionClosedError();
      throw SocketError(SocketErrorText("send", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TcpConnection::ReceiveUrgentDataInline() noexcept {
  const int on = 1;
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

void TcpConnection::Disconnect() noexcept {
  closed_.store(true);
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void TcpConnection::DiscardPendingInput() noexcept {
  // Bounded: a client that keeps sending is not waited for.
  char discarded[kBufferSize];
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return ::recv(fd_.Get(), discarded, sizeof discarded, MSG_DONTWAIT); });
    if (n <= 0) return;
  }
}

void TcpConnection::StopReading() noexcept {
  read_stopped_.store(true);
  ::shutdown(fd_.Get(), SHUT_RD);
}

void TcpConnection::SetIntercept(std::unique_ptr<ConnectionIntercept> intercept) {
  intercept_ = std::move(intercept);
}

}  // namespace quillbox::net
