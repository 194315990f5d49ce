/*
 * Creates and tears down the data channel a session owns. Creating one kills the old one first,
 * then hands ownership of the new one to the session.
 */
#include <memory>

#include "ftp/control/ftp_session.h"
#include "ftp/data/data_channel.h"

namespace quillbox::ftp {

// Only the data layer makes the session's channels, so every one is a DataChannel.
DataChannel* ChannelOf(const FtpSession& session) noexcept {
  return static_cast<DataChannel*>(session.DataChannel());
}

DataChannel& CreateDataChannel(FtpSession& session, bool pasv) {
  KillDataChannel(session);
  auto channel = std::make_unique<DataChannel>(pasv, session,
                                               session.user_security_.require_pasv_from_same_ip_);
  DataChannel& created = *channel;
  session.SetDataChannel(std::move(channel));
  return created;
}

void KillDataChannel(FtpSession& session) {
  DataChannel* channel = ChannelOf(session);
  if (channel == nullptr) return;
  // Marked stopped before Disconnect, so a second kill goes straight to the release.
  if (!channel->stopped_) {
    channel->stopped_ = true;
    channel->Disconnect();
  }
  // A running transfer still uses the object, so the session keeps it.
  if (!channel->transfer_running_) session.ReleaseDataChannel();
}

}  // namespace quillbox::ftp
