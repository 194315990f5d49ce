/*
 * Checks how the data directory is chosen, created and written as a shell word. The choice is
 * tested as a function of its arguments: the environment, the executable's folder and the working
 * directory all come in through a struct, so the process's own environment is never changed. Only
 * the table lookup and the folder creation touch the disk, and they do so below a temporary
 * directory that each of those tests makes for itself.
 */
#include "app/data_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

namespace fs = std::filesystem;

// Which folder each combination of --dir, a table beside the executable and the
// environment gives. The executable's folder counts only when it holds a table.
TEST(ChooseDataDirTest, OptionThenTableBesideTheProgramThenXdgThenHome) {
  const test_support::TempDir dir;
  const fs::path with_table = dir.Path() / "portable";
  const fs::path without_table = dir.Path() / "installed";
  fs::create_directories(with_table);
  fs::create_directories(without_table);
  test_support::WriteTextFile(with_table / "quillboxuser.dbf", "");
  // An index alone is no table.
  test_support::WriteTextFile(without_table / "quillboxuser.mdx", "");
  struct Case {
    const char* name;
    std::optional<fs::path> option;
    fs::path executable_dir;
    // nullopt stands for an unset variable and "" for one set to nothing; both must lead to the
    // home directory.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected;
  };
  // Paths compare element by element, so a trailing slash left in the result would fail.
  // "rel/../data/" is joined to /work/dir, "rel/.." cancels out and the slash goes, which gives
  // /work/dir/data.
  const Case cases[] = {
      {"--dir wins over a table beside the program", fs::path("/srv/data"), with_table, "/x/share",
       "/home/u", "/srv/data"},
      {"relative --dir from the working directory", fs::path("rel/../data/"), with_table,
       std::nullopt, "/home/u", "/work/dir/data"},
      {"table beside the program", std::nullopt, with_table, "/x/share", "/home/u", with_table},
      {"no table: XDG_DATA_HOME", std::nullopt, without_table, "/x/share", "/home/u",
       "/x/share/quillbox"},
      {"XDG_DATA_HOME unset", std::nullopt, without_table, std::nullopt, "/home/u",
       "/home/u/.local/share/quillbox"},
      {"XDG_DATA_HOME empty", std::nullopt, without_table, "", "/home/u",
       "/home/u/.local/share/quillbox"},
      {"XDG_DATA_HOME relative is no base directory", std::nullopt, without_table, "share",
       "/home/u", "/home/u/.local/share/quillbox"},
      {"trailing slashes", std::nullopt, without_table, "/x/share/", "/home/u/",
       "/x/share/quillbox"},
      {"executable folder unknown", std::nullopt, fs::path(), std::nullopt, "/home/u",
       "/home/u/.local/share/quillbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataDirSurroundings surroundings{c.executable_dir, c.xdg, c.home, "/work/dir"};
    EXPECT_EQ(c.expected, ChooseDataDir(c.option, surroundings));
  }
  // Nowhere to go: the administrator is told to name the folder.
  const DataDirSurroundings homeless{without_table, std::nullopt, std::nullopt, "/work/dir"};
  EXPECT_THROW(ChooseDataDir(std::nullopt, homeless), std::runtime_error);
  // A relative HOME is refused just as a relative XDG_DATA_HOME is, rather than being joined to
  // the working directory.
  const DataDirSurroundings relative_home{without_table, "rel", "home", "/work/dir"};
  EXPECT_THROW(ChooseDataDir(std::nullopt, relative_home), std::runtime_error);
}

TEST(MakeDataDirTest, MakesEveryMissingFolderPrivateAndKeepsExistingOnes) {
  const test_support::TempDir dir;
  const fs::path target = dir.Path() / "a" / "b" / "quillbox";
  MakeDataDir(target);
  for (const fs::path& made : {dir.Path() / "a", dir.Path() / "a" / "b", target}) {
    SCOPED_TRACE(made);
    struct stat info {};
    ASSERT_EQ(0, ::stat(made.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // 077 masks the group and other bits: a folder made with 0755 would leave 055 here and fail.
    EXPECT_EQ(0u, info.st_mode & 077);
  }
  ::chmod(dir.Path().c_str(), 0755);
  MakeDataDir(target);  // already there
  struct stat info {};
  ASSERT_EQ(0, ::stat(dir.Path().c_str(), &info));
  // The parent was opened to 0755 before the second call, so a call that tightened existing
  // folders would show here as 0700.
  EXPECT_EQ(0755u, info.st_mode & 0777);
  // A file in the way is no data directory.
  test_support::WriteTextFile(dir.Path() / "file", "");
  EXPECT_THROW(MakeDataDir(dir.Path() / "file"), std::runtime_error);
  EXPECT_THROW(MakeDataDir(dir.Path() / "file" / "below"), std::runtime_error);
}

TEST(ShellWordTest, QuotesOnlyWhatAShellWouldTakeApart) {
  struct Case {
    const char* text;
    const char* word;
  };
  // Inside single quotes only the quote itself is special, so l'altro closes the quotes, adds \'
  // and opens them again. Empty text needs '' or the shell would drop the argument.
  const Case cases[] = {
      {"/home/anna/.local/share/quillbox", "/home/anna/.local/share/quillbox"},
      {"/home/anna/I miei dati", "'/home/anna/I miei dati'"},
      {"/tmp/l'altro", "'/tmp/l'\\''altro'"},
      {"/tmp/$HOME`x`", "'/tmp/$HOME`x`'"},
      {"/tmp/città", "'/tmp/città'"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.word, ShellWord(c.text));
  }
}

}  // namespace
}  // namespace quillbox::app
