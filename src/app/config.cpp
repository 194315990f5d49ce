#include "app/config.h"

#include <charconv>
#include <ini.h>
#include <string_view>
#include <strings.h>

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

}  // namespace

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
