#include "app/config.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ini.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace quillbox::app {

namespace {

struct PortSetting {
  bool found = false;
  int64_t value = kDefaultPort;
};

// An integer in the 32-bit range, blanks around it allowed; anything else is not one.
bool ParseInteger(std::string_view text, int64_t* value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  *value = parsed;
  return true;
}

int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* setting = static_cast<PortSetting*>(user);
  if (::strcasecmp(section, "Server") == 0 && ::strcasecmp(name, "Porta") == 0 && !setting->found) {
    setting->found = true;
    int64_t parsed = 0;
    setting->value = ParseInteger(value, &parsed) ? parsed : kDefaultPort;
  }
  return 1;
}

int OnLimitValue(void* user, const char* section, const char* name, const char* value) {
  auto* limits = static_cast<ServerLimits*>(user);
  if (::strcasecmp(section, "Server") != 0) return 1;
  const struct {
    const char* key;
    int64_t ServerLimits::*field;
  } keys[] = {
      {"MaxConnessioni", &ServerLimits::max_connections},
      {"TimeoutLogin", &ServerLimits::login_timeout_s},
      {"TimeoutInattivita", &ServerLimits::idle_timeout_s},
      {"TimeoutTrasferimento", &ServerLimits::transfer_stall_s},
  };
  for (const auto& key : keys) {
    int64_t parsed = 0;
    if (::strcasecmp(name, key.key) == 0 && ParseInteger(value, &parsed) && parsed >= 0) {
      limits->*key.field = parsed;
    }
  }
  return 1;
}

struct CostSetting {
  bool found = false;
  int64_t value = 0;
};

int OnCostValue(void* user, const char* section, const char* name, const char* value) {
  auto* setting = static_cast<CostSetting*>(user);
  if (::strcasecmp(section, "Server") == 0 && ::strcasecmp(name, kPasswordCostKey) == 0 &&
      !setting->found) {
    setting->found = true;
    if (!ParseInteger(value, &setting->value) || setting->value < 0) setting->value = 0;
  }
  return 1;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The section a "[Name]" line opens, or nothing when the line opens none.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trimmed(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The name is taken as it stands between the brackets, as the INI reader takes it.
  return line.substr(1, close - 1);
}

// The key of a "key=value" (or "key: value") line.
std::string_view KeyOf(std::string_view line) {
  const size_t end = line.find_first_of("=:");
  return end == std::string_view::npos ? std::string_view() : Trimmed(line.substr(0, end));
}

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

unsigned long ReadPasswordCost(const std::string& ini_path) {
  CostSetting setting;
  ::ini_parse(ini_path.c_str(), OnCostValue, &setting);
  return static_cast<unsigned long>(setting.value);
}

void WriteServerSetting(const std::string& ini_path, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  mode_t mode = 0644;
  if (std::ifstream in(ini_path, std::ios::binary); in) {
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (in.bad()) ThrowFileError("read", ini_path);
    struct stat status {};
    if (::stat(ini_path.c_str(), &status) == 0) mode = status.st_mode & 07777;
  } else if (errno != ENOENT) {
    ThrowFileError("read", ini_path);
  }
  const std::string setting = std::string(key) + "=" + std::string(value);
  bool in_server = false;
  std::optional<size_t> section_start;
  bool done = false;
  // Every line of the key is set, not only the first: the readers differ in which
  // of several they take.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (const auto section = SectionOf(lines[i])) {
      in_server = SameName(*section, "Server");
      if (in_server && !section_start) section_start = i + 1;
    } else if (in_server && SameName(KeyOf(lines[i]), key)) {
      lines[i] = setting;
      done = true;
    }
  }
  if (!done && section_start) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*section_start), setting);
  } else if (!done) {
    lines.push_back("[Server]");
    lines.push_back(setting);
  }
  const std::string temporary = ini_path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    out.flush();
    if (!out) ThrowFileError("write", temporary);
  }
  ::chmod(temporary.c_str(), mode);
  if (std::rename(temporary.c_str(), ini_path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    errno = error;
    ThrowFileError("write", ini_path);
  }
}

ServerLimits ReadServerLimits(const std::string& ini_path) {
  ServerLimits limits;
  ::ini_parse(ini_path.c_str(), OnLimitValue, &limits);
  return limits;
}

uint16_t ReadPort(const std::string& ini_path) {
  PortSetting setting;
  // A file that cannot be read, or has lines inih cannot parse, still yields
  // whatever Porta was read before the problem, else the default.
  ::ini_parse(ini_path.c_str(), OnIniValue, &setting);
  return static_cast<uint16_t>(static_cast<uint64_t>(setting.value) & 0xFFFF);
}

std::filesystem::path ExecutableDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace quillbox::app
