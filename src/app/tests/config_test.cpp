#include "app/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

TEST(ReadPortTest, PortaFromTheIniFile) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  struct Case {
    const char* content;
    uint16_t port;
  };
  const Case cases[] = {
      {"[Server]\nPorta=2121\n", 2121},   {"[server]\nporta = 2121\n", 2121},
      {"[Server]\nPorta=abc\n", 1699},    {"[Server]\nPorta=\n", 1699},
      {"[Server]\nPorta=70000\n", 4464},  {"[Server]\nPorta=65536\n", 0},
      {"[Server]\nPorta=-1\n", 65535},    {"[Server]\nPorta=99999999999\n", 1699},
      {"[Server]\nPorta=21x\n", 1699},    {"[Other]\nPorta=2121\n", 1699},
      {"[Server]\nPort=2121\n", 1699},    {"", 1699},
      {"\x01\x02 not an ini file", 1699},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(ini, std::ios::trunc) << c.content;
    EXPECT_EQ(c.port, ReadPort(ini.string()));
  }
  std::filesystem::remove(ini);
  EXPECT_EQ(1699, ReadPort(ini.string()));  // no file at all
}

TEST(ReadServerLimitsTest, LimitsFromTheIniFileWithDefaultsForWhatIsMissingOrWrong) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  std::ofstream(ini) << "[Server]\nPorta=2121\nmaxconnessioni = 5\nTimeoutLogin=0\n"
                        "TimeoutInattivita=-3\nTimeoutTrasferimento=x\n[Altro]\nMaxConnessioni=9\n";
  const ServerLimits limits = ReadServerLimits(ini.string());
  const ServerLimits defaults;
  EXPECT_EQ(5, limits.max_connections);
  EXPECT_EQ(0, limits.login_timeout_s);  // 0: no limit
  EXPECT_EQ(defaults.idle_timeout_s, limits.idle_timeout_s);
  EXPECT_EQ(defaults.transfer_stall_s, limits.transfer_stall_s);
  std::filesystem::remove(ini);
  EXPECT_EQ(defaults.max_connections, ReadServerLimits(ini.string()).max_connections);
}

}  // namespace
}  // namespace quillbox::app
