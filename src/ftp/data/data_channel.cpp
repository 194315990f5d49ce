#include "ftp/data/data_channel.h"

#include <optional>
#include <stdexcept>

#include "ftp/control/ftp_session.h"
#include "net/own_ports.h"
#include "net/socket_error.h"
#include "net/socket_owner.h"

namespace quillbox::ftp {

DataChannel::DataChannel(bool pasv, FtpSession& session, bool require_pasv_from_same_ip)
    : pasv_(pasv), session_(session), require_pasv_from_same_ip_(require_pasv_from_same_ip) {}

DataChannel::~DataChannel() = default;

void DataChannel::BindPassive(const std::string& ip, uint16_t port_min, uint16_t port_max) {
  // Outside a range the system chooses the port: a fixed one (the old port 20)
  // is one that another local process can race the client to.
  socket_.Listen(ip, port_min, port_max, 0);
}

void DataChannel::SetTarget(std::string ip, uint16_t port) {
  target_ip_ = std::move(ip);
  target_port_ = port;
}

void DataChannel::InitOperation(std::chrono::milliseconds accept_timeout,
                                const std::function<void()>& look_at_control) {
  try {
    if (pasv_) {
      Accept(accept_timeout, look_at_control);
    } else {
      Connect();
    }
  } catch (const std::exception&) {
    FtpReply reply;
    reply.Assign(error_reply_);
    reply.UpdateText();
    session_.WriteReply(reply);
    throw;
  }
}

bool DataChannel::ActiveTargetAllowed(FtpSession& session, const std::string& ip, uint16_t port) {
  if (net::IsHostAddress(ip) && net::OwnListeningPort::IsOwn(port)) return false;
  if (!session.user_security_.require_port_from_same_ip_) return true;
  return session.Client().JudgeTarget(net::Endpoint{ip, port}, session.Connection().Local().ip) !=
         net::PeerVerdict::Refuse;
}

bool DataChannel::TargetAllowed() {
  return pasv_ || ActiveTargetAllowed(session_, target_ip_, target_port_);
}

void DataChannel::TakeWaitingConnection() noexcept {
  if (!pasv_ || taken_peer_ || !socket_.Listening()) return;
  try {
    taken_peer_ =
        socket_.AcceptWaiting([this](const net::Endpoint& local, const net::Endpoint& peer) {
          return Admit(local, peer);
        });
  } catch (const std::exception&) {
    // The wait in InitOperation meets the same error and answers it.
    take_failed_ = true;
  }
}

int DataChannel::IdleListenerFd() const noexcept {
  if (!pasv_ || taken_peer_ || take_failed_ || stopped_) return -1;
  return socket_.ListenerFd();
}

net::DataSocket::Admission DataChannel::Admit(const net::Endpoint& local,
                                              const net::Endpoint& peer) {
  using Admission = net::DataSocket::Admission;
  // On this host every process shares the client's address, and any local
  // process can see the new listening port: the process holding the peer
  // tells who it is. Anyone else's connection, and one its process has closed
  // already (whose bytes could be anyone's), is closed and the wait goes on,
  // so connecting first neither steals the transfer nor makes it fail.
  if (!require_pasv_from_same_ip_) return Admission::Take;
  return session_.Client().JudgeArrival(local, peer) == net::PeerVerdict::Refuse ? Admission::Refuse
                                                                                 : Admission::Take;
}

void DataChannel::Accept(std::chrono::milliseconds timeout,
                         const std::function<void()>& look_at_control) {
  std::optional<net::Endpoint> accepted = std::move(taken_peer_);
  taken_peer_.reset();
  if (!accepted) {
    if (!socket_.Listening()) {
      // The bind failed when the channel was set up; try once more.
      BindPassive(session_.Connection().Local().ip, 0, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto admit = [this](const net::Endpoint& local, const net::Endpoint& peer) {
      return Admit(local, peer);
    };
    while (!(accepted = socket_.Accept(deadline, session_.Connection(), admit))) {
      look_at_control();
      if (stopped_) throw net::ConnectionClosedError();
    }
  }
  const net::Endpoint& peer = *accepted;
  const net::TcpConnection& control = session_.Connection();
  if (require_pasv_from_same_ip_ && peer.ip != control.Peer().ip) {
    session_.data_port_denied_ = true;
    error_reply_.SetReply(
        504, "Data port can only be used by the same IP address used by the control connection.");
    Disconnect();
    throw net::SocketError("data connection from another address");
  }
}

void DataChannel::Connect() {
  socket_.Connect(session_.Connection().Local().ip, kDefaultDataPort, target_ip_, target_port_);
}

net::DataSocket::Readiness DataChannel::WaitReady(net::DataDirection direction,
                                                  std::chrono::milliseconds timeout) {
  return socket_.WaitReady(direction, session_.Connection(), timeout);
}

}  // namespace quillbox::ftp
