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

}  // namespace
}  // namespace quillbox::app
