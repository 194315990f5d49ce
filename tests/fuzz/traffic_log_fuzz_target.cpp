/*
 * Feeds a fuzzed client byte stream through a real traffic log and reports the passwords the log
 * file still shows. The first four input bytes steer the run: byte 0 picks the split into blocks,
 * bytes 1 and 2 the place of a filler, byte 3 whether there is one and its size; the rest is the
 * stream. LogHarness logs the stream block by block, reads the file back and hands both to
 * LeakedPasswords, which asks CommandTable which lines run as PASS. One harness serves all inputs
 * of the process, so each run first removes the log file.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/ftp_events.h"
#include "ftp/control/ftp_server.h"
#include "ftp/data/stream.h"
#include "ftp/listing/ftp_engine.h"
#include "log/traffic_log.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/fuzz/password_oracle.h"
#include "tests/support/temp_dir.h"

namespace quillbox::fuzz {
namespace {

constexpr size_t kHeaderSize = 4;
// A character the oracle counts as recognisable: a filler inside a password lengthens a run
// instead of breaking it.
constexpr char kFiller = 'f';
// Byte 3 at or above this asks for a filler of 48 KiB and more.
constexpr uint8_t kFillerChoice = 0xc0;
constexpr size_t kShortestFillerKiB = 48;

// The command table of a real server, complete once the server is made.
class CommandTable {
 public:
  CommandTable() : server_(ftp::MakeFtpServer({}, events_)) {}

  // As the server's dispatcher runs a line: the first enabled entry that accepts it.
  bool IsPass(const std::string& line, std::string* password) const {
    for (const auto& handler : server_->MainCommands().Items()) {
      // Fresh for each entry, so text left by one that refused the line cannot pass for the
      // password.
      std::string params;
      if (!handler->enabled_ || !handler->Accepts(line, &params)) continue;
      // The first match settles it, even if a later entry would take the line too; *password then
      // stays untouched.
      if (handler->command_ != "PASS") return false;
      *password = params;
      return true;
    }
    return false;
  }

 private:
  // Never called: the server is not switched on.
  class NoEvents : public ftp::FtpEvents {
   public:
    bool CheckLogin(ftp::FtpSession&, const std::string&, const std::string&) override {
      return false;
    }
    void LoggedIn(ftp::FtpSession&) override {}
    void ClientIdentified(ftp::FtpSession&, const std::string&) override {}
    void ChangeDirectory(ftp::FtpSession&, const std::string&) override {}
    int64_t FileSize(ftp::FtpSession&, const std::string&) override { return -1; }
    void MakeDirectory(ftp::FtpSession&, const std::string&) override {}
    void RemoveDirectory(ftp::FtpSession&, const std::string&) override {}
    void DeleteFile(ftp::FtpSession&, const std::string&) override {}
    void RenameFrom(ftp::FtpSession&, const std::string&) override {}
    void RenameFile(ftp::FtpSession&, const std::string&, const std::string&) override {}
    std::unique_ptr<ftp::Stream> RetrieveFile(ftp::FtpSession&, const std::string&) override {
      return nullptr;
    }
    std::unique_ptr<ftp::Stream> StoreFile(ftp::FtpSession&, const std::string&, bool) override {
      return nullptr;
    }
    std::unique_ptr<ftp::Stream> StoreUniqueFile(ftp::FtpSession&, const std::string&) override {
      return nullptr;
    }
    void ListDirectory(ftp::FtpSession&, const std::string&, ftp::ListOutput&, Listing) override {}
    std::chrono::sys_seconds FileDate(ftp::FtpSession&, const std::string&) override { return {}; }
    std::chrono::sys_seconds SetModifiedTime(ftp::FtpSession&, const std::string&,
                                             std::chrono::sys_seconds modified) override {
      return modified;
    }
    void ChangeMode(ftp::FtpSession&, const std::string&, uint32_t) override {}
  };

  // Declared before server_, which is built with a reference to it: members are made in this order
  // and destroyed in reverse.
  NoEvents events_;
  std::unique_ptr<ftp::FtpServer> server_;
};

class LogHarness {
 public:
  std::vector<std::string> Run(std::string_view stream, uint8_t block_choice) {
    std::error_code ignored;
    // Entries of the previous input would otherwise be read back as this one's.
    std::filesystem::remove(log_path_, ignored);
    {
      // The server's own per-connection logger, fed as the socket layer feeds it.
      const std::unique_ptr<log::TrafficLogConnection> connection =
          std::make_unique<log::TrafficLogConnection>(log_, "127.0.0.1:40312");
      connection->Connect();
      size_t at = 0;
      for (const size_t piece : PieceSizes(block_choice, stream.size())) {
        const std::string_view block = stream.substr(at, piece);
        // Advances by the block's real size, since substr cuts a piece at the end of the stream:
        // with 10 bytes left, a piece of 16 moves `at` by 10, never past the end.
        at += block.size();
        connection->Receive(block);
      }
      connection->Disconnect();
    }
    const std::string logged = LoggedReceived(test_support::ReadTextFile(log_path_));
    return LeakedPasswords(stream, logged, [this](const std::string& line, std::string* password) {
      return table_.IsPass(line, password);
    });
  }

 private:
  test_support::TempDir scratch_;
  const std::string log_path_ = scratch_.File("quillbox.log");
  // Opened on a path inside scratch_, so it must stay below both members above; it is also
  // destroyed before the directory is removed.
  log::TrafficLogFile log_{log_path_};
  CommandTable table_;
};

}  // namespace

std::vector<std::string> RunTrafficLogInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return {};
  static LogHarness harness;
  std::string stream(reinterpret_cast<const char*>(data) + kHeaderSize, size - kHeaderSize);
  // Low byte first: 0x10 and 0x02 give 528. Capped at the stream's length, where the filler is
  // appended, because insert throws beyond the end.
  const size_t filler_at = std::min<size_t>(data[1] | (data[2] << 8), stream.size());
  // Most inputs stay short and quick; a filler takes a line past the longest kept.
  if (data[3] >= kFillerChoice) {
    // 0xc0 inserts 48 KiB and 0xff inserts 63 + 48 = 111 KiB.
    stream.insert(filler_at, (data[3] - kFillerChoice + kShortestFillerKiB) * size_t{1024},
                  kFiller);
  }
  try {
    return harness.Run(stream, data[0]);
  } catch (const std::exception& error) {
    return {std::string("unexpected error: ") + error.what()};
  }
}

}  // namespace quillbox::fuzz
