#include "app/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
  std::string text;  // as written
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
    setting->text = value;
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

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// How the INI reader takes one line, given whether a key line came before it.
struct IniLine {
  enum class Kind { Other, Section, Key } kind = Kind::Other;
  std::string_view name;  // the section's or the key's
};

IniLine ReadIniLine(std::string_view line, bool after_key) {
  const std::string_view text = Trimmed(line);
  if (text.empty() || text.front() == ';' || text.front() == '#') return {};
  // An indented line after a key line continues that key's value.
  if (after_key && IsBlank(line.front())) return {};
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return {};
    // The name is taken as it stands between the brackets, as the INI reader takes it.
    return {IniLine::Kind::Section, text.substr(1, close - 1)};
  }
  const size_t end = text.find_first_of("=:");
  if (end == std::string_view::npos) return {};
  return {IniLine::Kind::Key, Trimmed(text.substr(0, end))};
}

struct KeyValues {
  std::string key;
  std::vector<std::string> values;
};

// Every value the INI reader finds for the key in section Server.
int OnKeyValue(void* user, const char* section, const char* name, const char* value) {
  auto* found = static_cast<KeyValues*>(user);
  if (::strcasecmp(section, "Server") == 0 && ::strcasecmp(name, found->key.c_str()) == 0) {
    found->values.emplace_back(value);
  }
  return 1;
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
  bool after_key = false;
  std::optional<size_t> section_start;
  bool done = false;
  // Every line of the key is set, not only the first: the readers differ in which
  // of several they take.
  for (size_t i = 0; i < lines.size(); ++i) {
    const IniLine line = ReadIniLine(lines[i], after_key);
    if (line.kind == IniLine::Kind::Section) {
      in_server = SameName(line.name, "Server");
      after_key = false;
      if (in_server && !section_start) section_start = i + 1;
    } else if (line.kind == IniLine::Kind::Key) {
      after_key = true;
      if (in_server && SameName(line.name, key)) {
        lines[i] = setting;
        done = true;
      }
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
    if (!out) {
      const int error = errno;
      std::remove(temporary.c_str());  // no half-written file left beside the settings
      errno = error;
      ThrowFileError("write", temporary);
    }
  }
  // The new file is read as the program will read it before it replaces the old one:
  // lines the reader takes in ways of its own (over-long lines, say) could hide the
  // value, and a setting that does not read back is refused, the old file kept.
  KeyValues check{std::string(key), {}};
  ::ini_parse(temporary.c_str(), OnKeyValue, &check);
  if (check.values.empty() || std::any_of(check.values.begin(), check.values.end(),
                                          [&](const std::string& read) { return read != value; })) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot set " + std::string(key) + " in " + ini_path +
                             ": the file has lines the settings reader would take otherwise");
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

namespace {

// The system's reason, in the administrator's language where it is a common one.
std::string ReasonInItalian(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return "permesso negato";
    case EIO:
      return "errore di lettura del disco";
    case ELOOP:
      return "troppi collegamenti simbolici";
    default:
      return std::strerror(error_number);
  }
}

}  // namespace

std::vector<std::string> ConfigWarnings(const std::string& ini_path) {
  const std::string name = std::filesystem::path(ini_path).filename().string();
  const std::string ignored = "File di configurazione " + name + " ignorato: ";
  const std::string default_port = "Uso la porta " + std::to_string(kDefaultPort) + ".";
  struct stat info {};
  if (::stat(ini_path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return {ignored + "non si può leggere (" + ReasonInItalian(errno) + "). " + default_port};
  }
  if (S_ISDIR(info.st_mode)) return {ignored + "è una cartella. " + default_port};
  // The same reading as ReadPort's: its first bad line, and Porta as written.
  PortSetting setting;
  const int bad_line = ::ini_parse(ini_path.c_str(), OnIniValue, &setting);
  if (bad_line < 0) {
    return {ignored + "non si può leggere (" + ReasonInItalian(errno) + "). " + default_port};
  }
  std::vector<std::string> warnings;
  if (bad_line > 0) {
    warnings.push_back("File di configurazione " + name + ": la riga " + std::to_string(bad_line) +
                       " non è valida ed è stata ignorata.");
  }
  int64_t parsed = 0;
  if (setting.found && !ParseInteger(setting.text, &parsed)) {
    warnings.push_back("File di configurazione " + name + ": Porta=\"" +
                       setting.text.substr(0, 64) + "\" non è un numero intero. " + default_port);
  }
  return warnings;
}

}  // namespace quillbox::app
