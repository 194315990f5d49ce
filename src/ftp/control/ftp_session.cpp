/*
 * Keeps the state of one control connection and stands between its bytes and the command loop.
 * Received bytes go one at a time through the Telnet line reader until a command line is complete,
 * and replies are written straight to the connection. Lines that come too early wait in a bounded
 * queue. The data channel is swapped and shut down under a lock, because a stop may reach it from
 * another thread.
 */
#include "ftp/control/ftp_session.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "net/socket_error.h"

namespace quillbox::ftp {

namespace {

// Pre-increment makes the first id 1; the atomic keeps ids distinct when sessions are built on
// several threads at once.
uint64_t NextSessionId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

FtpSession::FtpSession(std::unique_ptr<net::TcpConnection> connection)
    : connection_(std::move(connection)),
      activity_(std::make_shared<SessionActivity>(NextSessionId(), connection_->Peer().port)) {
  // Clients send ABOR (or the Telnet Synch before it) as urgent data; kept
  // out of band, its last byte would never reach the line reader, and the
  // line would wait for it forever.
  connection_->ReceiveUrgentDataInline();
  ReInitialize();
}

FtpSession::~FtpSession() = default;

void FtpSession::SetDataChannel(std::unique_ptr<SessionDataChannel> channel) {
  std::scoped_lock lock(data_channel_lock_);
  // The old channel is destroyed outside the lock, by the caller's thread.
  channel.swap(data_channel_);
}

void FtpSession::ReleaseDataChannel() { SetDataChannel(nullptr); }

void FtpSession::ShutdownDataChannel() noexcept {
  std::scoped_lock lock(data_channel_lock_);
  // Holding the lock across Shutdown() keeps the session's thread from swapping the channel out
  // and destroying it during the call.
  if (data_channel_) data_channel_->Shutdown();
}

int FtpSession::IdleDataListener() const noexcept {
  return data_channel_ ? data_channel_->IdleListenerFd() : -1;
}

void FtpSession::TakeWaitingDataConnection() noexcept {
  if (data_channel_) data_channel_->TakeWaitingConnection();
}

// Leaves encoding_, data_mode_, password_attempts_ and the held lines as they are; CommandREIN
// resets the encoding itself.
void FtpSession::ReInitialize() {
  user_type_ = UserType::None;
  authenticated_ = false;
  allo_size_ = 0;
  current_dir_.assign(1, '/');  // not = "/": works around a false GCC 12 -Wrestrict
  username_.clear();
  password_.clear();
  program_state_.reset();
  rnfr_.clear();
  rest_pos_ = 0;
  data_type_ = TransferType::Ascii;
  data_port_ = 0;
  data_struct_ = DataStructure::File;
  pasv_ = false;
  epsv_all_ = false;
}

void FtpSession::CheckNameEncoding(std::string_view name) const {
  if (encoding_ == TextEncoding::Utf8 && !IsValidUtf8(name)) {
    throw std::runtime_error("Invalid filename: not valid UTF-8.");
  }
}

void FtpSession::WriteReply(const RfcReply& reply) { WriteText(reply.FormattedReply()); }

void FtpSession::WriteText(std::string_view text) { connection_->Write(text); }

FtpSession::ReadResult FtpSession::ReadCommandLine(std::string* line, bool* too_long,
                                                   bool blocking) {
  *too_long = false;
  for (;;) {
    if (connection_->Buffered() == 0) {
      if (!blocking && !connection_->WaitForInput(0)) return ReadResult::Pending;
      if (!connection_->FillBuffer()) {
        // A stop leaves a line unfinished without the client's fault.
        if (reader_.InLine() && !connection_->ReadStopped()) throw net::ConnectionClosedError();
        return ReadResult::Closed;
      }
    }
    // Stops at the first complete line. Bytes after it stay buffered for the next call, so two
    // commands that arrive together come out in two calls.
    while (connection_->Buffered() > 0) {
      const net::TelnetLineReader::Result result = reader_.Feed(connection_->TakeByte());
      if (!reader_.Reply().empty()) {
        connection_->Write(reader_.Reply());
        reader_.Reply().clear();
      }
      if (result == net::TelnetLineReader::Result::More) continue;
      *too_long = result == net::TelnetLineReader::Result::TooLong;
      *line = reader_.Line();
      reader_.Reset();
      return ReadResult::Line;
    }
  }
}

net::ClientProcess& FtpSession::Client() {
  if (!client_) client_.emplace(connection_->Local(), connection_->Peer());
  return *client_;
}

bool FtpSession::HoldLine(std::string line) {
  // Both bounds count the new line: with 262,000 bytes held, a line of 144 still fits into 262,144
  // and one of 145 does not. Empty lines cost no bytes, so only the count limits them.
  if (held_lines_.size() >= kMaxHeldLines || held_bytes_ + line.size() > kMaxHeldBytes) {
    return false;
  }
  held_bytes_ += line.size();
  held_lines_.push_back(std::move(line));
  return true;
}

bool FtpSession::TakeHeldLine(std::string* line) {
  if (held_lines_.empty()) return false;
  *line = std::move(held_lines_.front());
  held_lines_.pop_front();
  // The size is read from the string moved to, since the queue's element is gone by now.
  held_bytes_ -= line->size();
  return true;
}

}  // namespace quillbox::ftp
