#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::app {

constexpr int kDefaultPort = 1699;

// The settings file, beside the user table.
inline constexpr char kIniFileName[] = "quillbox.ini";
// The key in section Server that holds the yescrypt cost of new passwords.
inline constexpr char kPasswordCostKey[] = "CostoPassword";

// Reads Porta from section Server of the INI file (names matched without
// regard to case). A missing or unreadable file, section or key, or a value
// that is not an integer, gives 1699. The value is taken modulo 65536.
uint16_t ReadPort(const std::string& ini_path);

// What the administrator should know about the INI file, as status messages in
// Italian: a file that exists but cannot be read, a line the reader skipped, a Porta
// that is not a whole number. Empty for a good file and for a missing one (the
// defaults are then meant).
std::vector<std::string> ConfigWarnings(const std::string& ini_path);

// Limits of the server, from section Server of the INI file. Each is a
// whole number, 0 meaning no limit; a missing or unreadable value gives the
// default. Generous for a desktop: they stop a stuck or hostile client from
// holding threads and files for ever, not a user who takes a coffee.
struct ServerLimits {
  // 10,000 logged-in idle connections take some 210 MiB and no CPU, and each
  // answers at once; past that, one thread each starts to weigh.
  int64_t max_connections = 10000;  // MaxConnessioni
  int64_t login_timeout_s = 120;    // TimeoutLogin: seconds from connecting to logging in
  int64_t idle_timeout_s = 900;     // TimeoutInattivita: seconds without a command
  int64_t transfer_stall_s = 300;   // TimeoutTrasferimento: seconds without data moving
};
ServerLimits ReadServerLimits(const std::string& ini_path);

// The yescrypt cost new passwords get: CostoPassword from section Server, as
// the machine's measure chose it when the data directory was set up. Missing,
// unreadable or not a whole number: 0, which hashing takes as its least cost.
unsigned long ReadPasswordCost(const std::string& ini_path);

// Sets `key` in section Server of the INI file to `value`, keeping every other
// line as it is: the key's line is replaced where it stands, else the key goes
// at the top of the section, which is added at the end when missing; a missing
// file is created. The file is replaced whole (written beside it, then renamed
// over it), so a crash leaves the old file or the new one. Throws
// std::runtime_error naming the file when it cannot be read or written.
void WriteServerSetting(const std::string& ini_path, std::string_view key, std::string_view value);

}  // namespace quillbox::app
