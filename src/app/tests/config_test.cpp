#include "app/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillbox::app {
namespace {

TEST(ReadPortTest, PortaFromTheIniFile) {
  char pattern[] = "/tmp/qb_config_test.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto ini = dir / "quillbox.ini";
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
  std::filesystem::remove_all(dir);
  EXPECT_EQ(1699, ReadPort(ini.string()));  // no file at all
}

}  // namespace
}  // namespace quillbox::app
