#include "ftp/control/ftp_server.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "ftp/control/connection_thread.h"
#include "ftp/control/control_commands.h"
#include "ftp/control/path_processing.h"
#include "ftp/control/xaut.h"
#include "net/socket_error.h"

namespace quillbox::ftp {

namespace {

// How long a stop waits for its clients to be told 421 before it closes
// the connections of those that read nothing.
constexpr std::chrono::seconds kGoodbyeGrace(1);

// The stack of each connection thread. The default, 8 MiB, is mostly never
// touched, but each one costs address space, commit charge and page tables
// for every idle connection. The deepest a connection thread was seen to
// reach is 28 KiB: a first login with its yescrypt hash (whose working memory
// is on the heap), every listing form with patterns and in a locale that
// collates, uploads, downloads and appends, checksums, and MODE Z both ways at
// level 9 (zlib's state is on the heap too). 512 KiB leaves more than ten
// times that, and room for glibc's own stack buffers, which it keeps under
// 64 KiB each; an overflow would end the whole server, not one connection.
#ifdef QB_SANITIZED
// A sanitizer makes every frame larger and keeps its own per-thread state in
// the thread's stack area (as thread-local storage, some hundreds of KiB for
// the thread sanitizer): there the threads keep the system's default.
constexpr size_t kConnectionStackSize = 8 * 1024 * 1024;
#else
constexpr size_t kConnectionStackSize = 512 * 1024;
#endif

// The reports of a connection's end: a failing report must not keep the
// connection from being cleaned up, nor end the listener.
void NotifyConnectionFailed(FtpEvents& events, FtpSession& session, const std::string& reason) {
  try {
    events.ConnectionFailed(session, reason);
  } catch (const std::exception&) {
  }
}

void NotifyConnectionLost(FtpEvents& events, const std::string& reason) {
  try {
    events.ConnectionLost(reason);
  } catch (const std::exception&) {
  }
}

}  // namespace

// One accepted connection: its session and the thread that runs it. The thread
// frees the session itself when the connection ends and then marks the slot
// done; the slot is joined later by the listener or by a stop.
struct FtpServer::ConnectionSlot {
  std::unique_ptr<FtpSession> session;  // guarded by sessions_lock_
  ConnectionThread thread;
  std::atomic<bool> done{false};
};

FtpServer::FtpServer(FtpServerOptions options, FtpEvents& events)
    : options_(std::move(options)), events_(events) {
  AddCommandSet(std::make_unique<ControlCommands>(*this));
}

void FtpServer::AddCommandSet(std::unique_ptr<CommandSet> set) {
  set->Register(tables_);
  command_sets_.push_back(std::move(set));
}

Features FtpServer::CollectFeatures(const FtpSession& session) const {
  Features features;
  for (const auto& set : command_sets_) set->AddFeatures(session, features);
  return features;
}

bool FtpServer::HandleDuringTransfer(FtpSession& session, const std::string& line) const {
  return during_transfer_commands_.HandleCommand(session, line);
}

std::string FtpServer::ResolvePath(const FtpSession& session, std::string_view path) const {
  session.CheckNameEncoding(path);
  return ftp::ResolvePath(session.current_dir_, path, options_.path_processing_);
}

FtpServer::~FtpServer() { SetActive(false); }

void FtpServer::SetActive(bool active) {
  if (active == active_.load()) return;
  if (!active) {
    active_.store(false);
    StopListening();
    TerminateSessions();
    return;
  }
  try {
    // Never a listener on every interface by default: a server without its
    // binding has not been configured, and says so.
    if (options_.bindings_.empty()) throw net::SocketError(kNoBindingText);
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
  const std::vector<SocketBinding>& bindings = options_.bindings_;
  for (size_t i = listeners_.size(); i < bindings.size(); ++i) {
    // A failed bind throws; the sockets bound so far close with `bound`.
    bound.push_back(std::make_unique<net::TcpListener>(bindings[i].ip_, bindings[i].port_,
                                                       options_.listen_queue_));
  }
  if (!bound.empty()) events_.Listening(bound.front()->Port());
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

void FtpServer::TerminateSessions() {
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
    slot->thread.Join();
  }
}

std::vector<ConnectionInfo> FtpServer::Connections() const {
  std::vector<std::shared_ptr<SessionActivity>> activities;
  {
    std::scoped_lock lock(activities_lock_);
    std::erase_if(activities_, [](const auto& activity) { return activity->Ended(); });
    activities = activities_;
  }
  std::vector<ConnectionInfo> connections;
  connections.reserve(activities.size());
  for (const auto& activity : activities) connections.push_back(activity->Read());
  return connections;
}

bool FtpServer::Disconnect(uint64_t id) {
  std::scoped_lock lock(sessions_lock_);
  for (auto& slot : slots_) {
    if (!slot->session || slot->session->Activity().Id() != id) continue;
    // As a stop does: the thread itself ends its transfer and says 421.
    slot->session->Connection().StopReading();
    slot->session->ShutdownDataChannel();
    return true;
  }
  return false;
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
    bool out_of_descriptors = false;
    UniqueFd fd = listener.Accept(&out_of_descriptors);
    if (!fd.Valid()) return;  // stopped
    ReapFinished();
    try {
      auto connection = std::make_unique<net::TcpConnection>(std::move(fd));
      if (out_of_descriptors ||
          (options_.max_connections_ > 0 && SessionCount() >= options_.max_connections_)) {
        // 421, not a 3xx: clients read a refusal only from a 4xx or 5xx greeting.
        FtpReply refusal(421, "Too many connections. Try again later.");
        refusal.UpdateText();
        connection->Write(refusal.FormattedReply());
        continue;  // the connection closes as it goes out of scope
      }
      auto session = std::make_unique<FtpSession>(std::move(connection));
      SessionCreated(*session);
      {
        std::scoped_lock lock(activities_lock_);
        // Without a view reading them, ended connections would pile up: they
        // are dropped here each time the list has doubled since the last time.
        if (activities_.size() >= 2 * activities_kept_ + 16) {
          std::erase_if(activities_, [](const auto& activity) { return activity->Ended(); });
          activities_kept_ = activities_.size();
        }
        activities_.push_back(session->SharedActivity());
      }
      auto slot = std::make_unique<ConnectionSlot>();
      ConnectionSlot* raw = slot.get();
      slot->session = std::move(session);
      std::scoped_lock lock(sessions_lock_);
      slots_.push_back(std::move(slot));
      try {
        raw->thread.Start([this, raw] { ConnectionRun(*raw); }, kConnectionStackSize);
      } catch (...) {
        slots_.pop_back();  // no thread will ever end it: close the connection now
        throw;
      }
    } catch (const std::exception& error) {
      // This connection is lost (a reset before it was served, no threads
      // left); the listener keeps accepting.
      NotifyConnectionLost(events_, error.what());
    }
  }
}

void FtpServer::SessionCreated(FtpSession& session) {
  session.data_port_ = 0;
  session.password_attempts_ = 0;
  session.data_port_denied_ = false;
  session.user_security_ = options_.security_options_;
  session.mls_opts_ |= options_.mlsd_facts_;
  session.msdos_mode_ = options_.dir_format_ == DirFormat::DOS;
}

void FtpServer::Greet(FtpSession& session) {
  session.SetEncoding(TextEncoding::EightBit);
  session.xaut_key_ = DrawXAUTKey();
  RfcReply greeting;
  greeting.SetReply(220, options_.greeting_);
  greeting.UpdateText();
  session.WriteReply(greeting);
}

void FtpServer::ConnectionRun(ConnectionSlot& slot) {
  FtpSession& session = *slot.session;
  net::TcpConnection& connection = session.Connection();
  try {
    if (options_.intercept_ != nullptr) {
      connection.SetIntercept(options_.intercept_->Accept(connection));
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
  } catch (const std::exception& error) {
    // The client went away mid-line or mid-reply, or a write failed: this
    // connection ends without a reply; the others go on.
    NotifyConnectionFailed(events_, session, error.what());
  }
  if (auto intercept = connection.DetachIntercept()) {
    try {
      intercept->Disconnect();
    } catch (const std::exception& error) {
      // The connection is ending anyway; only its last log line is lost.
      NotifyConnectionFailed(events_, session, error.what());
    }
  }
  try {
    events_.Disconnected(session);
  } catch (const std::exception&) {
    // Only the report is lost; the connection is cleaned up all the same.
  }
  session.Activity().MarkEnded();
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
