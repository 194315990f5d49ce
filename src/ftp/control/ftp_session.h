#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/flags.h"
#include "ftp/control/reply.h"
#include "ftp/control/session_activity.h"
#include "ftp/control/text_encoding.h"
#include "net/socket_owner.h"
#include "net/tcp.h"
#include "net/telnet_line_reader.h"

namespace quillbox::ftp {

// What the session's loop and a stop need of its data channel; the data
// layer provides the channel itself.
class SessionDataChannel {
 public:
  virtual ~SessionDataChannel() = default;
  // Any thread: wakes whatever blocks on the channel.
  virtual void Shutdown() noexcept = 0;
  // The passive listener while it waits for its connection, else -1.
  virtual int IdleListenerFd() const noexcept = 0;
  // Judges every connection waiting at that listener, taking the client's.
  virtual void TakeWaitingConnection() noexcept = 0;
};

enum class UserType { None, Anonymous, Normal };
enum class TransferType { Ascii, Binary };
enum class TransferMode { Stream, Deflate };
enum class DataStructure { File, Record, Page };

// The facts that MLST and MLSD can print, as bits of a set.
enum class MlsFact : uint32_t {
  Size = 1u << 0,
  Type = 1u << 1,
  Perm = 1u << 2,
  CreateDate = 1u << 3,
  ModDate = 1u << 4,
  UnixMode = 1u << 5,
  UnixOwner = 1u << 6,
  UnixGroup = 1u << 7,
  UniqueID = 1u << 8,
  LastAccessTime = 1u << 9,
  WinAttribs = 1u << 10,
  Win32DT = 1u << 11,
  Win32DL = 1u << 12,
};
using MlsFacts = Flags<MlsFact>;
constexpr MlsFacts operator|(MlsFact a, MlsFact b) noexcept { return MlsFacts(a) | b; }

struct SecurityOptions {
  uint32_t password_attempts_ = 3;
  uint32_t invalid_pass_delay_ = 3000;
  bool require_pasv_from_same_ip_ = true;
  bool require_port_from_same_ip_ = true;
  bool no_reserved_range_port_ = true;
  bool block_all_port_transfers_ = false;
  bool disable_syst_command_ = false;
  bool disable_stat_command_ = false;
};

// What the program keeps for a logged-in session (its open home directory,
// say); the session drops it when it logs out.
class SessionState {
 public:
  virtual ~SessionState() = default;
};

// Login fields of a connection's record.
class FtpSessionBase {
 public:
  UserType user_type_ = UserType::None;
  bool authenticated_ = false;
  int32_t allo_size_ = 0;
  std::string current_dir_ = "/";
  std::string username_;
  std::string password_;
  std::string rnfr_;
  std::unique_ptr<SessionState> program_state_;
};

// Everything the server remembers about one control connection. Owned by the
// connection and touched only by its thread, except Disconnect(), which a stop
// calls from another thread.
class FtpSession : public FtpSessionBase {
 public:
  explicit FtpSession(std::unique_ptr<net::TcpConnection> connection);
  ~FtpSession();

  // The REIN reset: login, directories, type, structure, data port, passive mode.
  void ReInitialize();

  net::TcpConnection& Connection() noexcept { return *connection_; }
  // What the session is doing, for a view of the connections.
  SessionActivity& Activity() noexcept { return *activity_; }
  const std::shared_ptr<SessionActivity>& SharedActivity() const noexcept { return activity_; }
  // Since when the session has been without a login: its connection, or the
  // moment it was last seen logged in (REIN and USER log out).
  std::chrono::steady_clock::time_point LoggedOutSince() const noexcept {
    return logged_out_since_;
  }
  void MarkLoggedIn() noexcept { logged_out_since_ = std::chrono::steady_clock::now(); }
  bool Connected() const noexcept { return connection_->Connected(); }
  void Disconnect() noexcept { connection_->Disconnect(); }

  TextEncoding Encoding() const noexcept { return encoding_; }
  // Refuses a name that is not UTF-8 once the client has asked for UTF-8
  // names: it would find the name on disk under something it did not mean.
  void CheckNameEncoding(std::string_view name) const;
  void SetEncoding(TextEncoding encoding) noexcept { encoding_ = encoding; }

  // Writes the formatted reply in one write.
  void WriteReply(const RfcReply& reply);
  // Writes text, its bytes as they are, in one write.
  void WriteText(std::string_view text);

  // The data channel. Replacing or destroying it takes data_channel_lock_ so
  // that a stop on another thread can shut it down safely.
  SessionDataChannel* DataChannel() const noexcept { return data_channel_.get(); }
  void SetDataChannel(std::unique_ptr<SessionDataChannel> channel);
  // Destroys the channel whatever its state.
  void ReleaseDataChannel();
  // Any thread: wakes whatever blocks on the data channel.
  void ShutdownDataChannel() noexcept;
  // The passive listener while it waits for its connection, else -1: the
  // session watches it between commands, so that the client's connection is
  // taken, and a stranger's closed, as soon as either arrives.
  int IdleDataListener() const noexcept;
  // Judges every connection waiting at that listener, taking the client's.
  void TakeWaitingDataConnection() noexcept;

  // The client's process as the kernel tells it, looked up when first needed:
  // every data connection must have its other end there.
  net::ClientProcess& Client();

  enum class ReadResult { Line, Pending, Closed };
  // Reads the next command line. Blocking, it waits for a whole line;
  // otherwise it takes only the bytes already there and answers ReadResult::Pending when
  // the line is not complete yet (what was read is kept for the next call).
  // ReadResult::Closed: the connection closed between lines; a close in the middle of a
  // line throws. A line over the length bound comes back as *too_long = true
  // with an empty line.
  ReadResult ReadCommandLine(std::string* line, bool* too_long, bool blocking = true);

  // Lines that arrived while a transfer ran wait here and are run in order,
  // one at a time from the session's loop, once it has ended. Holding is
  // bounded so that a client cannot grow the server's memory while it keeps a
  // transfer waiting: HoldLine() answers false, keeping nothing, past the bound.
  static constexpr size_t kMaxHeldLines = 100;
  static constexpr size_t kMaxHeldBytes = 256 * 1024;
  bool HoldLine(std::string line);
  bool TakeHeldLine(std::string* line);

  uint32_t xaut_key_ = 0;
  int64_t rest_pos_ = 0;  // 64-bit: a restart can lie beyond 2 GiB
  TransferType data_type_ = TransferType::Ascii;
  TransferMode data_mode_ = TransferMode::Stream;
  uint16_t data_port_ = 0;
  DataStructure data_struct_ = DataStructure::File;
  uint32_t password_attempts_ = 0;
  bool pasv_ = false;
  bool epsv_all_ = false;
  bool data_port_denied_ = false;
  MlsFacts mls_opts_ = MlsFact::Type | MlsFact::ModDate | MlsFact::Size;
  SecurityOptions user_security_;
  bool msdos_mode_ = false;
  int32_t zlib_compression_level_ = 7;
  int32_t zlib_window_bits_ = 15;
  int32_t zlib_mem_level_ = 8;
  int32_t zlib_strategy_ = 0;

 private:
  std::mutex data_channel_lock_;  // guards the data_channel_ pointer against a stop
  std::unique_ptr<SessionDataChannel> data_channel_;
  std::unique_ptr<net::TcpConnection> connection_;
  std::shared_ptr<SessionActivity> activity_;
  std::optional<net::ClientProcess> client_;
  std::chrono::steady_clock::time_point logged_out_since_ = std::chrono::steady_clock::now();
  TextEncoding encoding_ = TextEncoding::EightBit;
  net::TelnetLineReader reader_;
  std::deque<std::string> held_lines_;
  size_t held_bytes_ = 0;
};

}  // namespace quillbox::ftp
