#include <memory>
#include <mutex>

#include "ftp/control/ftp_session.h"
#include "ftp/data/data_channel.h"

namespace quillbox::ftp {

// The session's data-channel slot is defined here, where the channel's type is
// known; the session itself holds the channel as an opaque pointer.
void FtpSession::DataChannelDeleter::operator()(DataChannel* channel) const noexcept {
  delete channel;
}

void FtpSession::CreateDataChannel(bool pasv) {
  KillDataChannel();
  std::unique_ptr<DataChannel, DataChannelDeleter> channel(
      new DataChannel(pasv, *this, user_security_.require_pasv_from_same_ip_));
  std::scoped_lock lock(data_channel_lock_);
  data_channel_ = std::move(channel);
}

void FtpSession::KillDataChannel() {
  if (!data_channel_) return;
  if (!data_channel_->stopped_) {
    data_channel_->stopped_ = true;
    data_channel_->Disconnect();
  }
  if (!data_channel_->transfer_running_) ReleaseDataChannel();
}

void FtpSession::ReleaseDataChannel() {
  std::unique_ptr<DataChannel, DataChannelDeleter> channel;
  {
    std::scoped_lock lock(data_channel_lock_);
    channel = std::move(data_channel_);
  }
}

void FtpSession::ShutdownDataChannel() noexcept {
  std::scoped_lock lock(data_channel_lock_);
  if (data_channel_) data_channel_->Shutdown();
}

int FtpSession::IdleDataListener() const noexcept {
  return data_channel_ ? data_channel_->IdleListenerFd() : -1;
}

void FtpSession::TakeWaitingDataConnection() noexcept {
  if (data_channel_) data_channel_->TakeWaitingConnection();
}

}  // namespace quillbox::ftp
