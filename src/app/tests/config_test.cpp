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

// A file the port cannot come from as written is ignored, and the administrator is
// told why; a good or missing file gives no word.
TEST(ConfigWarningsTest, SaysWhatWasIgnoredAndWhy) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  struct Case {
    const char* content;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"[Server]\nPorta=2121\n", ""},
      {"", ""},
      {"[Server]\nPorta=abc\n", "Porta=\"abc\" non è un numero intero. Uso la porta 1699."},
      {"[Server]\nPorta=2121\nnot a setting\n", "la riga 3 non è valida"},
      {"[Other]\nPorta=abc\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(ini, std::ios::trunc) << c.content;
    const std::vector<std::string> warnings = ConfigWarnings(ini.string());
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(1u, warnings.size());
      EXPECT_NE(std::string::npos, warnings[0].find(c.warning)) << warnings[0];
      EXPECT_EQ(0u, warnings[0].find("File di configurazione quillbox.ini")) << warnings[0];
    }
  }
  std::filesystem::remove(ini);
  EXPECT_TRUE(ConfigWarnings(ini.string()).empty());
  std::filesystem::create_directory(ini);
  ASSERT_EQ(1u, ConfigWarnings(ini.string()).size());
  EXPECT_NE(std::string::npos, ConfigWarnings(ini.string())[0].find("ignorato: è una cartella"));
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

// The cost `init` keeps is set in place: every other line, comment and section
// stays as the user wrote it, and the value reads back.
TEST(WriteServerSettingTest, SetsTheKeyAndKeepsEverythingElse) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    const char* after;
  };
  const Case cases[] = {
      {"no file", nullptr, "[Server]\nCostoPassword=6\n"},
      {"an empty file", "", "[Server]\nCostoPassword=6\n"},
      {"no Server section", "; note\n[Altro]\nx=1\n",
       "; note\n[Altro]\nx=1\n[Server]\nCostoPassword=6\n"},
      {"a Server section", "[Server]\nPorta=2121\n[Altro]\nCostoPassword=2\n",
       "[Server]\nCostoPassword=6\nPorta=2121\n[Altro]\nCostoPassword=2\n"},
      {"the key already there, in other letters",
       "[server]\nPorta=2121\ncostopassword = 4 \n; end\n",
       "[server]\nPorta=2121\nCostoPassword=6\n; end\n"},
      {"the key only commented out", "[Server]\n;CostoPassword=9\n",
       "[Server]\nCostoPassword=6\n;CostoPassword=9\n"},
      {"a last line without a line break", "[Server]\nPorta=2121",
       "[Server]\nCostoPassword=6\nPorta=2121\n"},
      // An indented line after a key continues its value: no section, no key.
      {"an indented section line continuing a value", "a=1\n\t[Server]\n\tCostoPassword=2\n",
       "a=1\n\t[Server]\n\tCostoPassword=2\n[Server]\nCostoPassword=6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ini);
    if (c.before != nullptr) test_support::WriteTextFile(ini, c.before);
    WriteServerSetting(ini.string(), kPasswordCostKey, "6");
    EXPECT_EQ(c.after, test_support::ReadTextFile(ini));
    EXPECT_EQ(6u, ReadPasswordCost(ini.string()));
    EXPECT_FALSE(std::filesystem::exists(ini.string() + ".new"));
  }
  EXPECT_THROW(
      WriteServerSetting((dir.Path() / "no-dir" / "quillbox.ini").string(), kPasswordCostKey, "6"),
      std::runtime_error);
}

// A key given more than once used to be set only where it first stood, while the
// limits reader takes the last valid line: the value written did not read back.
TEST(WriteServerSettingTest, SetsEveryLineOfTheKeyInServerSections) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  test_support::WriteTextFile(ini,
                              "[Server]\nMaxConnessioni=3\nTimeoutLogin=30\nmaxconnessioni : 7\n"
                              "[Altro]\nMaxConnessioni=8\n[Server]\nMaxConnessioni=9\n");
  WriteServerSetting(ini.string(), "MaxConnessioni", "5");
  EXPECT_EQ(
      "[Server]\nMaxConnessioni=5\nTimeoutLogin=30\nMaxConnessioni=5\n"
      "[Altro]\nMaxConnessioni=8\n[Server]\nMaxConnessioni=5\n",
      test_support::ReadTextFile(ini));
  EXPECT_EQ(5, ReadServerLimits(ini.string()).max_connections);
}

// "[ Server ]" was taken for the Server section, which the INI reader does not
// do: the key went there and the value written did not read back.
TEST(WriteServerSettingTest, ASectionNameWithBlanksIsAnotherSection) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  test_support::WriteTextFile(ini, "[ Server ]\nPorta=2121\n");
  WriteServerSetting(ini.string(), "Porta", "21");
  EXPECT_EQ("[ Server ]\nPorta=2121\n[Server]\nPorta=21\n", test_support::ReadTextFile(ini));
  EXPECT_EQ(21, ReadPort(ini.string()));
}

// A file the settings reader takes otherwise than line by line (it reads a line of
// 200 bytes or more in pieces) is left as it was rather than written so that the
// value would not read back.
TEST(WriteServerSettingTest, RefusesWhatWouldNotReadBack) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  const std::string content = "[Server]\nx=" + std::string(197, 'a') + "CostoPassword=9\n";
  test_support::WriteTextFile(ini, content);
  EXPECT_THROW(WriteServerSetting(ini.string(), kPasswordCostKey, "6"), std::runtime_error);
  EXPECT_EQ(content, test_support::ReadTextFile(ini));
  EXPECT_FALSE(std::filesystem::exists(ini.string() + ".new"));
}

TEST(ReadPasswordCostTest, AWholeNumberOrZero) {
  const test_support::TempDir dir;
  const auto ini = dir.Path() / "quillbox.ini";
  EXPECT_EQ(0u, ReadPasswordCost(ini.string()));  // no file
  struct Case {
    const char* content;
    unsigned long cost;
  };
  const Case cases[] = {
      {"[Server]\nCostoPassword=5\n", 5},
      {"[Server]\nCostoPassword=-5\n", 0},
      {"[Server]\nCostoPassword=x\n", 0},
      {"[Altro]\nCostoPassword=5\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    test_support::WriteTextFile(ini, c.content);
    EXPECT_EQ(c.cost, ReadPasswordCost(ini.string()));
  }
}

}  // namespace
}  // namespace quillbox::app
