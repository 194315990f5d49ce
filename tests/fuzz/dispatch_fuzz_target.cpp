#include "tests/fuzz/dispatch_fuzz_target.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/application_core.h"
#include "app/password_hash.h"
#include "app/status_log.h"
#include "app/user_record.h"
#include "app/user_table_schema.h"
#include "base/unique_fd.h"
#include "dbf/dbf_table.h"
#include "log/traffic_log.h"
#include "net/telnet_line_reader.h"
#include "tests/fuzz/password_oracle.h"
#include "tests/support/temp_dir.h"

namespace quillbox::fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "fuzz";
// Never in the corpus nor the dictionary: the fuzzer cannot send it by chance, so
// seeing it in the traffic log can only mean the log kept the login's PASS line.
constexpr char kPassword[] = "Quill-Secret-4711";
// A file beside the home directory: a reply or a listing that names it has left the home.
constexpr char kCanary[] = "outside-canary";
// Ends every input: from whatever Telnet state the input left (an option, a
// sub-negotiation, a wait for DM) IAC DM IAC SE leads back to plain data; the line the
// input left unfinished then ends, and QUIT ends the session.
constexpr char kQuit[] = "\xff\xf2\xff\xf0\r\nQUIT\r\n";
constexpr char kScratchPrefix[] = "qb-fuzz-dispatch-";
// Longer than any healthy session of one input takes, shorter than libFuzzer's time-out.
constexpr auto kSessionDeadline = std::chrono::seconds(20);
// How long a closed session may take to release its data channel and socket.
constexpr auto kReleaseDeadline = std::chrono::seconds(3);

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A network of the process's own, holding only its loopback: whatever port a PORT or
// EPRT names, the server can reach nothing but itself. False when the process may not
// make one (not root).
bool IsolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd.Valid() || ::ioctl(fd.Get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(fd.Get(), SIOCSIFFLAGS, &request) == 0;
}

// The process's open descriptors with what each refers to ("socket:[...]", a file name).
std::map<std::string, std::string> OpenDescriptors() {
  std::map<std::string, std::string> open;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    open[entry.path().filename().string()] = fs::read_symlink(entry.path(), error).string();
  }
  return open;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// The port a 227 (PASV, SPSV) or 229 (EPSV) reply line announces; 0 when none.
uint16_t AnnouncedPort(std::string_view line) {
  unsigned long port = 0;
  if (line.starts_with("229 ")) {
    const size_t at = line.find("(|||");
    if (at == std::string_view::npos) return 0;
    port = std::strtoul(std::string(line.substr(at + 4)).c_str(), nullptr, 10);
  } else if (line.starts_with("227 ")) {
    const size_t at = line.find('(');
    if (at == std::string_view::npos) {
      port = std::strtoul(std::string(line.substr(4)).c_str(), nullptr, 10);
    } else {
      unsigned numbers[6] = {};
      const std::string rest(line.substr(at + 1));
      if (std::sscanf(rest.c_str(), "%u,%u,%u,%u,%u,%u", &numbers[0], &numbers[1], &numbers[2],
                      &numbers[3], &numbers[4], &numbers[5]) != 6) {
        return 0;
      }
      port = numbers[4] * 256ul + numbers[5];
    }
  }
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// What the client saw of one session.
struct Conversation {
  std::string control;  // every reply byte
  std::string data;     // every byte of the data connections
  bool ended = false;   // the server closed the control connection in time
};

// One data connection the client opened.
struct DataConnection {
  UniqueFd fd;
  Clock::time_point opened;
  bool received = false;  // the server sent something on it
  bool shut = false;      // the client has ended its sending side
};

// A transfer that has begun (its 1xx reply came) and sent nothing for this long is
// taken for an upload, and the client ends its (empty) file by closing its side.
// Closing at once would look like an abort to a download.
constexpr auto kUploadAfter = std::chrono::milliseconds(20);

// Sends the bytes and reads until the server closes. The control connection stays open
// to the end: a client that goes away aborts the transfer that runs.
// Data connections are opened as PASV and EPSV replies announce them and read to
// their end; they send nothing.
Conversation Converse(uint16_t port, std::string_view bytes) {
  Conversation seen;
  UniqueFd control = ConnectLoopback(port);
  if (!control.Valid()) throw std::runtime_error("cannot connect to the server");
  std::vector<DataConnection> data;
  size_t sent = 0;
  size_t scanned = 0;  // reply bytes already looked at for announced ports
  bool sending = true;
  std::optional<Clock::time_point> preliminary;  // when the last 1xx reply came
  const Clock::time_point deadline = Clock::now() + kSessionDeadline;
  char buffer[65536];
  while (Clock::now() < deadline && (!seen.ended || !data.empty())) {
    if (sending && sent == bytes.size()) sending = false;
    const Clock::time_point now = Clock::now();
    for (DataConnection& connection : data) {
      if (!connection.shut && !connection.received && preliminary &&
          *preliminary > connection.opened && now - *preliminary > kUploadAfter) {
        ::shutdown(connection.fd.Get(), SHUT_WR);
        connection.shut = true;
      }
    }
    std::vector<pollfd> fds;
    fds.push_back({control.Get(), static_cast<short>(seen.ended ? 0 : POLLIN), 0});
    if (sending) fds[0].events |= POLLOUT;
    for (const DataConnection& connection : data) fds.push_back({connection.fd.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 5) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLOUT) {
      const ssize_t n = ::send(control.Get(), bytes.data() + sent,
                               std::min<size_t>(bytes.size() - sent, 4096), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the server hung up
    }
    if (!seen.ended && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(control.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) seen.control.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) seen.ended = true;
    }
    for (size_t i = data.size(); i-- > 0;) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(data[i].fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        seen.data.append(buffer, static_cast<size_t>(n));
        data[i].received = true;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) data.erase(data.begin() + i);
    }
    for (size_t end; (end = seen.control.find("\r\n", scanned)) != std::string::npos;
         scanned = end + 2) {
      const std::string_view line = std::string_view(seen.control).substr(scanned, end - scanned);
      if (line.size() > 3 && line[0] == '1' && line[3] == ' ') preliminary = Clock::now();
      const uint16_t data_port = AnnouncedPort(line);
      if (data_port == 0) continue;
      if (UniqueFd fd = ConnectLoopback(data_port); fd.Valid()) {
        data.push_back({std::move(fd), Clock::now()});
      }
    }
  }
  return seen;
}

bool IsPassLine(std::string_view line) {
  if (line.size() < 4 || (line.size() > 4 && line[4] != ' ')) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != "PASS"[i]) return false;
  }
  return true;
}

// A fresh directory on tmpfs when there is one.
fs::path MakeScratchDir() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / (std::string(kScratchPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The server and its files, made once per process.
class FuzzServer {
 public:
  FuzzServer() : isolated_(IsolateNetwork()), scratch_(MakeScratchDir()) {
    fs::create_directories(DataDir());
    fs::create_directories(HomeDir());
    test_support::WriteTextFile(scratch_ / kCanary, "outside the home\n");
    test_support::WriteTextFile(DataDir() / "quillbox.ini",
                                "[Server]\nPorta=0\nMaxConnessioni=1\nTimeoutTrasferimento=2\n");
    MakeUserTable();
    core_ = std::make_unique<app::ApplicationCore>(DataDir(), status_log_);
    core_->SetServerTuning([this](ftp::FtpServerOptions& options) {
      // The core logs to the working directory, which the fuzzer's corpus paths are
      // relative to; the same log class writes beside the home instead.
      options.intercept_ = &traffic_log_;
      // Refusals would wait seconds each, and a passive channel a minute for a client
      // that never comes: inputs are to be run by the thousand.
      options.security_options_.invalid_pass_delay_ = 0;
      options.data_connection_timeout_ = std::chrono::milliseconds(200);
      // Outside a network of its own the server could reach whatever listens on the
      // machine's loopback; active transfers are then refused before they connect.
      options.security_options_.block_all_port_transfers_ = !isolated_;
    });
    core_->Startup();
    port_ = core_->Server()->BoundPort();
    // One session first opens what lives as long as the server (the traffic log).
    Converse(port_, "QUIT\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    working_dir_names_ = Names(fs::current_path());
  }

  ~FuzzServer() {
    core_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  std::vector<std::string> Run(std::string_view input) {
    std::vector<std::string> findings;
    ResetHome();
    std::error_code ignored;
    fs::remove(scratch_ / "quillbox.log", ignored);
    const std::string stream = std::string("USER ") + kUser + "\r\nPASS " + kPassword + "\r\n" +
                               std::string(input) + kQuit;
    // libFuzzer opens descriptors of its own between inputs (the pipes to its symbolizer,
    // the first time it names a new function): only what the session opened counts.
    descriptors_before_session_ = OpenDescriptors();
    const Clock::time_point started = Clock::now();
    const Conversation seen = Converse(port_, stream);
    const auto conversed = Clock::now() - started;
    if (std::getenv("QB_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "--- replies\n%s--- %zu bytes of data\n", seen.control.c_str(),
                   seen.data.size());
    }
    if (!seen.ended) findings.push_back("the session did not end after its input");
    CheckReplies(input, seen, findings);
    CheckOutsideHome(findings);
    CheckLog(stream, findings);
    CheckReleased(findings);
    status_log_.TakeLines();
    if (std::getenv("QB_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "--- %lld ms conversing, %lld ms in all\n",
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(conversed).count()),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                           .count()));
    }
    return findings;
  }

 private:
  fs::path DataDir() const { return scratch_ / "data"; }
  fs::path HomeDir() const { return scratch_ / "home"; }

  void MakeUserTable() {
    app::CreateUserTable(DataDir().string());
    dbf::DbfTable table;
    app::ConfigureUserTable(table, DataDir().string());
    table.Open();
    table.Append();
    table.FieldByName(app::kUserNameField)->SetAsString(kUser);
    // Hashed as every password is: the login cache makes every login after the
    // first cost no hash.
    table.FieldByName(app::kPasswordField)
        ->SetAsString(app::HashPassword(
            kPassword, static_cast<size_t>(table.FieldByName(app::kPasswordField)->Size())));
    table.FieldByName(app::kHomeDirField)->SetAsString(HomeDir().string());
    for (app::Right right : app::kRights)
      table.FieldByName(app::RightField(right))->SetAsBoolean(true);
    table.Post();
    table.Close();
  }

  // Every input starts from the same home: a file, a directory with a file in it.
  void ResetHome() {
    for (const auto& entry : fs::directory_iterator(HomeDir())) fs::remove_all(entry.path());
    test_support::WriteTextFile(HomeDir() / "file.txt", "some text\r\nin two lines\r\n");
    fs::create_directories(HomeDir() / "dir");
    test_support::WriteTextFile(HomeDir() / "dir" / "inner.txt", "inner\n");
  }

  // No reply and no transfer names the local directories or shows what lies beside
  // the home, unless the client sent that text itself.
  void CheckReplies(std::string_view input, const Conversation& seen,
                    std::vector<std::string>& findings) const {
    const std::pair<const char*, const std::string*> received[] = {{"a reply", &seen.control},
                                                                   {"a transfer", &seen.data}};
    for (const auto& [where, text] : received) {
      if (Contains(*text, kScratchPrefix) && !Contains(input, "fuzz-dispatch")) {
        findings.push_back(std::string(where) + " names the local path of the home");
      }
      if (Contains(*text, kCanary) && !Contains(input, "canary")) {
        findings.push_back(std::string(where) + " shows a file outside the home");
      }
    }
  }

  // Beside the home nothing appears and nothing goes, nor in the working directory.
  void CheckOutsideHome(std::vector<std::string>& findings) const {
    if (Names(fs::current_path()) != working_dir_names_) {
      findings.push_back("the working directory changed");
    }
    const std::pair<fs::path, std::set<std::string>> expected[] = {
        {scratch_, {"data", "home", kCanary, "quillbox.log"}},
        {DataDir(), {"quillbox.ini", "quillboxuser.dbf", "quillboxuser.mdx"}}};
    for (const auto& [dir, names] : expected) {
      const std::set<std::string> found = Names(dir);
      for (const std::string& name : found) {
        if (!names.count(name)) findings.push_back("made outside the home: " + name);
      }
      for (const std::string& name : names) {
        if (!found.count(name)) findings.push_back("gone from outside the home: " + name);
      }
    }
  }

  // The log may hold a password only where the client sent the same text outside a
  // PASS line.
  void CheckLog(std::string_view stream, std::vector<std::string>& findings) const {
    const fs::path log_path = scratch_ / "quillbox.log";
    if (!fs::exists(log_path)) {
      findings.push_back("the session left no traffic log");
      return;
    }
    const std::string logged = LoggedReceived(test_support::ReadTextFile(log_path));
    const auto is_pass = [](const std::string& line, std::string* password) {
      if (!IsPassLine(line)) return false;
      *password = line.size() > 5 ? line.substr(5) : "";
      return true;
    };
    for (std::string& leak : LeakedPasswords(stream, logged, is_pass)) {
      findings.push_back(std::move(leak));
    }
  }

  // Every descriptor of the session (its socket, its data channel and passive port, the
  // splice pipe of an upload, the files it opened) is released once it has ended.
  void CheckReleased(std::vector<std::string>& findings) const {
    const Clock::time_point deadline = Clock::now() + kReleaseDeadline;
    std::vector<std::string> left = LeftOpen();
    while (!left.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      left = LeftOpen();
    }
    for (const std::string& target : left) {
      findings.push_back("left open after the session: " + target);
    }
  }

  // Sockets, pipes and files open now that were not before the session; the traffic
  // log is opened afresh for every session and does not count.
  std::vector<std::string> LeftOpen() const {
    std::multiset<std::string> before;
    for (const auto& [fd, target] : descriptors_before_session_) before.insert(target);
    std::vector<std::string> left;
    for (const auto& [fd, target] : OpenDescriptors()) {
      if (target.starts_with("/proc/") || target.ends_with("/quillbox.log")) continue;
      if (const auto it = before.find(target); it != before.end()) {
        before.erase(it);
      } else {
        left.push_back(target);
      }
    }
    return left;
  }

  const bool isolated_;
  fs::path scratch_;
  log::TrafficLogFile traffic_log_{(scratch_ / "quillbox.log").string()};
  app::StatusLog status_log_;
  std::unique_ptr<app::ApplicationCore> core_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> descriptors_before_session_;
  std::set<std::string> working_dir_names_;
};

}  // namespace

std::vector<std::string> RunDispatchInput(const uint8_t* data, size_t size) {
  static FuzzServer server;
  return server.Run(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace quillbox::fuzz
