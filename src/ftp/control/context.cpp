/*
 * Keeps the state of one control connection and moves text across it. Incoming bytes pass from the
 * connection's buffer through the Telnet line reader and are decoded into a command line; replies
 * are encoded and written the other way. The data channel's pointer is changed under a lock,
 * because ShutdownDataChannel may come from another thread while the connection's own thread
 * replaces or destroys the channel.
 */
#include "ftp/control/context.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

#include "ftp/data/data_channel.h"
#include "net/socket_error.h"

namespace quillbox::ftp {

TIdFTPServerContext::TIdFTPServerContext(TIdFTPServer& server,
                                         std::unique_ptr<net::TcpConnection> connection)
    : FServer(&server), connection_(std::move(connection)) {
  // Clients send ABOR (or the Telnet Synch before it) as urgent data; kept
  // out of band, its last byte would never reach the line reader, and the
  // line would wait for it forever.
  const int on = 1;
  ::setsockopt(connection_->Fd(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  ReInitialize();
}

TIdFTPServerContext::~TIdFTPServerContext() = default;

// The text encoding, the password attempt count and an open data channel outlast this; a caller
// that wants the channel gone has to call KillDataChannel.
void TIdFTPServerContext::ReInitialize() {
  FUserType = utNone;
  FAuthenticated = false;
  FALLOSize = 0;
  FCurrentDir.assign(1, '/');  // not = "/": works around a false GCC 12 -Wrestrict
  FHomeDir.clear();
  FHost.clear();
  FUsername.clear();
  FPassword.clear();
  FAccount.clear();
  FAccountNeeded = false;
  FRNFR.clear();
  FNLSTUTF8 = false;
  FRESTPos = 0;
  FDataType = ftASCII;
  FDataPort = 0;
  FDataProtBufSize = 0;
  FDataStruct = dsFile;
  FPASV = false;
  FEPSVAll = false;
  FDataProtection = dpClear;
  FDataPBSZCalled = false;
}

void TIdFTPServerContext::CreateDataChannel(bool pasv) {
  KillDataChannel();
  auto channel = std::make_unique<TIdDataChannel>(pasv, *this, FUserSecurity.RequirePASVFromSameIP);
  std::scoped_lock lock(data_channel_lock_);
  FDataChannel = std::move(channel);
}

void TIdFTPServerContext::KillDataChannel() {
  if (!FDataChannel) return;
  if (!FDataChannel->FStopped) {
    FDataChannel->FStopped = true;
    FDataChannel->Disconnect();
  }
  if (!FDataChannel->FTransferRunning) ReleaseDataChannel();
}

void TIdFTPServerContext::ReleaseDataChannel() {
  // Declared outside the locked block, so the channel is destroyed after the lock is let go and a
  // concurrent ShutdownDataChannel waits only for the pointer move.
  std::unique_ptr<TIdDataChannel> channel;
  {
    std::scoped_lock lock(data_channel_lock_);
    channel = std::move(FDataChannel);
  }
}

void TIdFTPServerContext::ShutdownDataChannel() noexcept {
  std::scoped_lock lock(data_channel_lock_);
  if (FDataChannel) FDataChannel->Shutdown();
}

void TIdFTPServerContext::WriteReply(const TIdReplyRFC& reply) {
  WriteText(reply.FormattedReply());
}

void TIdFTPServerContext::WriteText(std::string_view text) {
  connection_->Write(EncodeText(text, encoding_));
}

TIdFTPServerContext::TReadResult TIdFTPServerContext::ReadCommandLine(std::string* line,
                                                                      bool* too_long,
                                                                      bool blocking) {
  *too_long = false;
  for (;;) {
    if (connection_->Buffered() == 0) {
      if (!blocking && !connection_->WaitForInput(0)) return TReadResult::kPending;
      if (!connection_->FillBuffer()) {
        // Bytes of an unfinished line sit in reader_, so a close now has cut a command short.
        if (reader_.InLine()) throw net::EConnClosedGracefully();
        return TReadResult::kClosed;
      }
    }
    // Stops at the first whole line: with two commands in the buffer, the second stays there, and
    // the next call finds Buffered() above zero and reads it without waiting.
    while (connection_->Buffered() > 0) {
      const TTelnetLineReader::Result result = reader_.Feed(connection_->TakeByte());
      if (!reader_.Reply().empty()) {
        connection_->Write(reader_.Reply());
        reader_.Reply().clear();
      }
      if (result == TTelnetLineReader::Result::kMore) continue;
      *too_long = result == TTelnetLineReader::Result::kTooLong;
      *line = DecodeText(reader_.Line(), encoding_);
      reader_.Reset();
      return TReadResult::kLine;
    }
  }
}

}  // namespace quillbox::ftp
