#include "app/home_paths.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

using quillbox::test_support::TempDir;

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path) << content;
}

TEST(TranslatePathTest, MapsInsideTheHomeDirectory) {
  struct Case {
    const char* ftp_path;
    const char* home_dir;
    const char* expected;
  };
  const Case cases[] = {
      {"/reports/2026/../q1.txt", "/srv/docs", "/srv/docs/reports/q1.txt"},
      {"/../../etc/passwd", "/srv/docs", "/srv/docs/etc/passwd"},
      {"../../etc/passwd", "/srv/docs", "/srv/docs/etc/passwd"},
      {"/a/b/../../../../x", "/srv/docs", "/srv/docs/x"},
      {"\\..\\..\\etc\\passwd", "/srv/docs", "/srv/docs/etc/passwd"},
      {"/sub\\report.txt", "/srv/docs", "/srv/docs/sub/report.txt"},
      {"//a///b//", "/srv/docs", "/srv/docs/a/b"},
      {"/./a/./b/.", "/srv/docs", "/srv/docs/a/b"},
      {"/..\\/..//\\x", "/srv/docs", "/srv/docs/x"},
      {"/...", "/srv/docs", "/srv/docs/..."},
      {"/..foo", "/srv/docs", "/srv/docs/..foo"},
      {"/", "/srv/docs", "/srv/docs"},
      {"", "/srv/docs", "/srv/docs"},
      {"/..", "/srv/docs", "/srv/docs"},
      {"/a", "/srv/docs/", "/srv/docs/a"},
      {"/a", "\\srv\\docs\\", "/srv/docs/a"},
      {"/a/b", "/", "/a/b"},
      {"/../..", "/", "/"},
      {"/a", "\\", "/a"},
      {"/caf\xc3\xa9 \x01\xff", "/srv/docs", "/srv/docs/caf\xc3\xa9 \x01\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home_dir) + " : " + c.ftp_path);
    EXPECT_EQ(c.expected, TranslatePath(c.ftp_path, c.home_dir));
  }
}

TEST(TranslatePathTest, RefusesWithoutHomeDirectoryOrWithNulBytes) {
  struct Case {
    std::string ftp_path;
    std::string home_dir;
    const char* message;
  };
  const Case cases[] = {
      {"/a", "", kNoHomeDirectory},
      {"/", "", kNoHomeDirectory},
      {"", "", kNoHomeDirectory},
      {std::string("/a\0/../../x", 11), "/srv/docs", kInvalidFilename},
      {"/a", std::string("/srv\0/docs", 10), kInvalidFilename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ftp_path + " in '" + c.home_dir + "'");
    try {
      TranslatePath(c.ftp_path, c.home_dir);
      ADD_FAILURE() << "mapped";
    } catch (const HomePathError& error) {
      EXPECT_STREQ(c.message, error.what());
    }
  }
}

// A file beside the home directory stays out of reach however the client
// spells its way there, while a "\" spelling reaches the file inside.
TEST(TranslatePathTest, RealFilesOutsideTheHomeStayOutOfReach) {
  TempDir dir;
  const std::filesystem::path home = dir.Path() / "home";
  std::filesystem::create_directories(home / "sub");
  WriteFile(dir.Path() / "secret", "outside");
  WriteFile(home / "sub" / "report.txt", "inside");
  for (const char* spelling : {"/../secret", "../secret", "\\..\\secret", "/sub/../../secret",
                               "//..//secret", "/./../secret", "/sub/..\\..\\secret"}) {
    SCOPED_TRACE(spelling);
    const std::string local = TranslatePath(spelling, home.string());
    EXPECT_EQ((home / "secret").string(), local);
    EXPECT_NE(0, access(local.c_str(), F_OK));
  }
  std::ifstream in(TranslatePath("sub\\report.txt", home.string() + "/"));
  std::string content;
  in >> content;
  EXPECT_EQ("inside", content);
}

TEST(GetNewDirectoryTest, ComputesTheNewCurrentDirectory) {
  struct Case {
    const char* current_dir;
    const char* requested_dir;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/b", "../", "/a/"},   {"/a/b/", "../", "/a/"},    {"/a/b", "..", "/a/"},
      {"/a", "../", "/"},       {"/a/", "..", "/"},         {"/", "../", "/"},
      {"", "../", "/"},         {"\\a\\b", "../", "\\a\\"}, {"/a", "/x/y", "/x/y"},
      {"/a", "/x/y/", "/x/y/"},  // no dot names: returned as it is
      {"/a", "//x", "//x"},     {"/a", "\\x", "\\x"},       {"/a", "/../..", "/"},
      {"/a", "/x/../y", "/y"},  {"/a", "/x/./y/", "/x/y"},  {"/a", "/x\\..\\..\\..\\y", "/y"},
      {"/a/", "sub", "/a/sub"}, {"/a", "sub", "/a/sub"},    {"/a", "../../..", "/"},
      {"/a", "", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current_dir) + " -> " + c.requested_dir);
    EXPECT_EQ(c.expected, GetNewDirectory(c.current_dir, c.requested_dir));
  }
}

TEST(ErrorMessageTest, DirectoryFailuresHaveFixedTexts) {
  struct Case {
    int error_number;
    const char* message;
  };
  const Case cases[] = {
      {ENOENT, "File not found"},
      {EACCES, "Access denied"},
      {EEXIST, "Access denied"},
      {EISDIR, "Access denied"},
      {EROFS, "Access denied"},
      {ENOTEMPTY, "Access denied"},
      {ENAMETOOLONG, "Invalid filename"},
      {ENOSPC, "Disk Full"},
      {EIO, "Disk Full"},
      {ENOTDIR, "Unknown Run-Time error : 020"},
      {EBUSY, "System error, (OS Code 16):\nDevice or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(c.message, DirectoryErrorMessage(c.error_number));
  }
}

TEST(ErrorMessageTest, SystemErrorIsTwoLinesWithTheOsCode) {
  EXPECT_EQ("System error, (OS Code 2):\nNo such file or directory", SystemErrorMessage(ENOENT));
  EXPECT_EQ("System error, (OS Code 21):\nIs a directory", SystemErrorMessage(EISDIR));
  EXPECT_EQ("Unable to open file \"/srv/docs/etc/passwd\"",
            OpenFileErrorMessage("/srv/docs/etc/passwd"));
}

}  // namespace
}  // namespace quillbox::app
