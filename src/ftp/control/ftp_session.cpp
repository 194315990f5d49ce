#include "ftp/control/ftp_session.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ftp/data/data_channel.h"
#include "net/socket_error.h"

namespace quillbox::ftp {

FtpSession::FtpSession(FtpServer& server, std::unique_ptr<net::TcpConnection> connection)
    : server_(&server), connection_(std::move(connection)) {
  // Clients send ABOR (or the Telnet Synch before it) as urgent data; kept
  // out of band, its last byte would never reach the line reader, and the
  // line would wait for it forever.
  connection_->ReceiveUrgentDataInline();
  ReInitialize();
}

FtpSession::~FtpSession() = default;

void FtpSession::ReInitialize() {
  user_type_ = UserType::None;
  authenticated_ = false;
  allo_size_ = 0;
  current_dir_.assign(1, '/');  // not = "/": works around a false GCC 12 -Wrestrict
  home_dir_.clear();
  host_.clear();
  username_.clear();
  password_.clear();
  account_.clear();
  account_needed_ = false;
  rnfr_.clear();
  nlst_utf8_ = false;
  rest_pos_ = 0;
  data_type_ = TransferType::Ascii;
  data_port_ = 0;
  data_prot_buf_size_ = 0;
  data_struct_ = DataStructure::File;
  pasv_ = false;
  epsv_all_ = false;
  data_protection_ = DataProtection::Clear;
  data_pbsz_called_ = false;
}

void FtpSession::CreateDataChannel(bool pasv) {
  KillDataChannel();
  auto channel =
      std::make_unique<DataChannel>(pasv, *this, user_security_.require_pasv_from_same_ip_);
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
  std::unique_ptr<DataChannel> channel;
  {
    std::scoped_lock lock(data_channel_lock_);
    channel = std::move(data_channel_);
  }
}

void FtpSession::ShutdownDataChannel() noexcept {
  std::scoped_lock lock(data_channel_lock_);
  if (data_channel_) data_channel_->Shutdown();
}

void FtpSession::WriteReply(const RfcReply& reply) { WriteText(reply.FormattedReply()); }

void FtpSession::WriteText(std::string_view text) {
  connection_->Write(EncodeText(text, encoding_));
}

FtpSession::ReadResult FtpSession::ReadCommandLine(std::string* line, bool* too_long,
                                                   bool blocking) {
  *too_long = false;
  for (;;) {
    if (connection_->Buffered() == 0) {
      if (!blocking && !connection_->WaitForInput(0)) return ReadResult::Pending;
      if (!connection_->FillBuffer()) {
        if (reader_.InLine()) throw net::ConnectionClosedError();
        return ReadResult::Closed;
      }
    }
    while (connection_->Buffered() > 0) {
      const TelnetLineReader::Result result = reader_.Feed(connection_->TakeByte());
      if (!reader_.Reply().empty()) {
        connection_->Write(reader_.Reply());
        reader_.Reply().clear();
      }
      if (result == TelnetLineReader::Result::More) continue;
      *too_long = result == TelnetLineReader::Result::TooLong;
      *line = DecodeText(reader_.Line(), encoding_);
      reader_.Reset();
      return ReadResult::Line;
    }
  }
}

}  // namespace quillbox::ftp
