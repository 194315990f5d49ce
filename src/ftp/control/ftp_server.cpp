#include "ftp/control/ftp_server.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "ftp/control/xaut.h"
#include "net/socket_error.h"

namespace quillbox::ftp {

namespace {

// How long a stop waits for its clients to be told 421 before it closes
// the connections of those that read nothing.
constexpr std::chrono::seconds kGoodbyeGrace(1);

}  // namespace

// One accepted connection: its session and the thread that runs it. The thread
// frees the session itself when the connection ends and then marks the slot
// done; the slot is joined later by the listener or by a stop.
struct FtpServer::ConnectionSlot {
  std::unique_ptr<FtpSession> session;  // guarded by sessions_lock_
  std::jthread thread;
  std::atomic<bool> done{false};
};

FtpServer::FtpServer() = default;

FtpServer::~FtpServer() { SetActive(false); }

void FtpServer::SetActive(bool active) {
  if (active == active_.load()) return;
  if (!active) {
    active_.store(false);
    StopListening();
    TerminateContexts();
    return;
  }
  try {
    // Never a listener on every interface by default: a server without its
    // binding has not been configured, and says so.
    if (bindings_.empty()) throw net::SocketError(kNoBindingText);
    // The tables are complete before the first listener starts: a client that
    // connects at once must not find them half built.
    if (!command_handlers_initialized_) {
      InitializeCommandHandlers();
      command_handlers_initialized_ = true;
    }
    StartListening();
    active_.store(true);
  } catch (...) {
    // Release whatever was set up, then let the caller see the error.
    active_.store(true);
    SetActive(false);
    throw;
  }
}

void FtpServer::StartListening() {
  std::scoped_lock lock(listeners_lock_);
  std::vector<std::unique_ptr<net::TcpListener>> bound;
  for (size_t i = listeners_.size(); i < bindings_.size(); ++i) {
    // A failed bind throws; the sockets bound so far close with `bound`.
    bound.push_back(
        std::make_unique<net::TcpListener>(bindings_[i].ip_, bindings_[i].port_, listen_queue_));
  }
  if (!bound.empty() && OnAfterBind) OnAfterBind(*this);
  for (auto& socket : bound) {
    Listener listener;
    listener.socket = std::move(socket);
    net::TcpListener* raw = listener.socket.get();
    listener.thread = std::jthread([this, raw] { ListenerRun(*raw); });
    listeners_.push_back(std::move(listener));
  }
}

void FtpServer::StopListening() {
  std::scoped_lock lock(listeners_lock_);
  for (Listener& listener : listeners_) {
    listener.socket->Stop();
    if (listener.thread.joinable()) listener.thread.join();
  }
  listeners_.clear();
}

void FtpServer::TerminateContexts() {
  std::list<std::unique_ptr<ConnectionSlot>> slots;
  std::unique_lock lock(sessions_lock_);
  // Each connection thread sits in a blocking read, or waits in a transfer,
  // and wakes only when its sockets are shut down. Reading stops first, so
  // that the thread itself ends its transfer with the error reply and says
  // 421, in order with anything else it writes.
  for (auto& slot : slots_) {
    if (!slot->session) continue;
    slot->session->Connection().StopReading();
    slot->session->ShutdownDataChannel();
  }
  slots.swap(slots_);
  // A client that reads nothing must not hold the stop up: after a short
  // grace its connection is shut down outright, failing a write stuck on it.
  const auto all_done = [&slots] {
    return std::all_of(slots.begin(), slots.end(),
                       [](const auto& slot) { return slot->done.load(); });
  };
  slot_done_.wait_for(lock, kGoodbyeGrace, all_done);
  for (auto& slot : slots) {
    if (slot->session) slot->session->Disconnect();
  }
  lock.unlock();
  for (auto& slot : slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

size_t FtpServer::SessionCount() const {
  std::scoped_lock lock(sessions_lock_);
  size_t count = 0;
  for (const auto& slot : slots_) count += slot->session != nullptr;
  return count;
}

uint16_t FtpServer::BoundPort() const {
  std::scoped_lock lock(const_cast<std::mutex&>(listeners_lock_));
  return listeners_.empty() ? 0 : listeners_.front().socket->Port();
}

void FtpServer::ReapFinished() {
  std::list<std::unique_ptr<ConnectionSlot>> finished;
  {
    std::scoped_lock lock(sessions_lock_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a finished thread has already left it.
}

void FtpServer::ListenerRun(net::TcpListener& listener) {
  for (;;) {
    UniqueFd fd = listener.Accept();
    if (!fd.Valid()) return;  // stopped
    ReapFinished();
    try {
      auto connection = std::make_unique<net::TcpConnection>(std::move(fd));
      if (max_connections_ > 0 && SessionCount() >= max_connections_) {
        FtpReply refusal;
        refusal.Assign(max_connection_reply_);
        refusal.UpdateText();
        connection->Write(refusal.FormattedReply());
        continue;  // the connection closes as it goes out of scope
      }
      auto session = std::make_unique<FtpSession>(std::move(connection));
      SessionCreated(*session);
      auto slot = std::make_unique<ConnectionSlot>();
      ConnectionSlot* raw = slot.get();
      slot->session = std::move(session);
      std::scoped_lock lock(sessions_lock_);
      slots_.push_back(std::move(slot));
      try {
        raw->thread = std::jthread([this, raw] { ConnectionRun(*raw); });
      } catch (...) {
        slots_.pop_back();  // no thread will ever end it: close the connection now
        throw;
      }
    } catch (const std::exception&) {
      // This connection is lost (a reset before it was served, no threads
      // left); the listener keeps accepting.
    }
  }
}

void FtpServer::SessionCreated(FtpSession& session) {
  session.data_port_ = 0;
  session.password_attempts_ = 0;
  session.data_port_denied_ = false;
  session.user_security_ = security_options_;
  session.mls_opts_ |= mlsd_facts_;
  session.msdos_mode_ = dir_format_ == DirFormat::DOS;
}

void FtpServer::Greet(FtpSession& session) {
  session.SetEncoding(TextEncoding::EightBit);
  session.xaut_key_ = DrawXAUTKey();
  RfcReply greeting;
  greeting.SetCode(greeting_.Code());
  greeting.Text() = greeting_.Text();
  if (OnGreeting) OnGreeting(session, greeting);
  greeting.UpdateText();
  session.WriteReply(greeting);
  if (OnConnect) OnConnect(session);
  if (greeting.NumericCode() == 421) session.Disconnect();
}

void FtpServer::ConnectionRun(ConnectionSlot& slot) {
  FtpSession& session = *slot.session;
  net::TcpConnection& connection = session.Connection();
  try {
    if (intercept_ != nullptr) {
      connection.SetIntercept(intercept_->Accept(connection));
      connection.Intercept()->Connect();
    }
    Greet(session);
    while (ExecuteNextCommand(session)) {
    }
    if (connection.ReadStopped() && session.Connected()) {
      session.WriteReply(FtpReply(421, "Service not available, closing control connection."));
      // What the client sent after the stop was never read; left there, the
      // close would reset the connection, and the client might lose the 421.
      connection.DiscardPendingInput();
    }
  } catch (const std::exception&) {
    // The client went away mid-line or mid-reply, or a write failed: this
    // connection ends without a reply; the others go on.
  }
  try {
    if (OnDisconnect) OnDisconnect(session);
  } catch (const std::exception&) {
    // A failing handler must not keep the connection's end from being cleaned up.
  }
  if (auto intercept = connection.DetachIntercept()) {
    try {
      intercept->Disconnect();
    } catch (const std::exception&) {
      // The log could not be written; the connection is ending anyway.
    }
  }
  std::unique_ptr<FtpSession> finished;
  {
    std::scoped_lock lock(sessions_lock_);
    finished = std::move(slot.session);
  }
  finished.reset();  // drops the data channel and closes the socket
  {
    std::scoped_lock lock(sessions_lock_);
    slot.done.store(true);
  }
  slot_done_.notify_all();
}

}  // namespace quillbox::ftp
