#include "app/home_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ftp/control/path_processing.h"
#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

using test_support::ReadTextFile;
using test_support::TempDir;
using test_support::WriteTextFile;

TEST(TranslatePathTest, JoinsAResolvedPathToTheHomeDirectory) {
  struct Case {
    const char* ftp_path;
    const char* home_dir;
    const char* expected;
  };
  const Case cases[] = {
      {"/reports/q1.txt", "/srv/docs", "/srv/docs/reports/q1.txt"},
      {"/reports/", "/srv/docs", "/srv/docs/reports"},
      {"/...", "/srv/docs", "/srv/docs/..."},
      {"/..foo", "/srv/docs", "/srv/docs/..foo"},
      {"/", "/srv/docs", "/srv/docs"},
      {"/a", "/srv/docs/", "/srv/docs/a"},
      {"/a", "\\srv\\docs\\", "/srv/docs/a"},
      {"/a/b", "/", "/a/b"},
      {"/", "/", "/"},
      {"/a", "\\", "/a"},
      {"/a\\b", "/srv/docs", "/srv/docs/a\\b"},  // a name, as the engine handed it
      {"/caf\xc3\xa9 \x01\xff", "/srv/docs", "/srv/docs/caf\xc3\xa9 \x01\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home_dir) + " : " + c.ftp_path);
    EXPECT_EQ(c.expected, TranslatePath(c.ftp_path, c.home_dir));
  }
}

// A path the engine did not resolve is refused rather than resolved a second
// time: one place decides what ".." means.
TEST(TranslatePathTest, RefusesUnresolvedPathsMissingHomeAndNulBytes) {
  struct Case {
    std::string ftp_path;
    std::string home_dir;
    const char* message;
  };
  const Case cases[] = {
      {"/a", "", kNoHomeDirectory},
      {"/", "", kNoHomeDirectory},
      {"", "", kNoHomeDirectory},
      {"", "/srv/docs", kInvalidFilename},
      {"a", "/srv/docs", kInvalidFilename},
      {"../etc/passwd", "/srv/docs", kInvalidFilename},
      {"/..", "/srv/docs", kInvalidFilename},
      {"/../etc/passwd", "/srv/docs", kInvalidFilename},
      {"/a/../../etc", "/srv/docs", kInvalidFilename},
      {"/a/..", "/srv/docs", kInvalidFilename},
      {"/./a", "/srv/docs", kInvalidFilename},
      {"/a/.", "/srv/docs", kInvalidFilename},
      {"//", "/srv/docs", kInvalidFilename},
      {"//a", "/srv/docs", kInvalidFilename},
      {"/a//b", "/srv/docs", kInvalidFilename},
      {"/a//", "/srv/docs", kInvalidFilename},
      {std::string("/a\0/../../x", 11), "/srv/docs", kInvalidFilename},
      {"/a", std::string("/srv\0/docs", 10), kInvalidFilename},
      {"/a\rb", "/srv/docs", kInvalidFilename},
      {"/a\nb", "/srv/docs", kInvalidFilename},
      {"/a/b\r\n", "/srv/docs", kInvalidFilename},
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

// What the engine resolves a client's argument to, and what the application
// then opens for it: the two layers agree on "..", ".", "//", "\" and trailing
// separators, and nothing reaches outside the home directory.
TEST(FtpPathTest, EngineAndApplicationAgree) {
  TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  std::filesystem::create_directories(home + "/sub");
  WriteTextFile(dir.Path() / "secret", "outside");
  WriteTextFile(home + "/secret", "inside");
  WriteTextFile(home + "/sub/report.txt", "report");
  struct Case {
    bool cwd;  // CWD's argument, else any other command's
    const char* current_dir;
    const char* argument;
    const char* resolved;  // what the engine hands the application
    const char* local;     // what the application opens, below the home directory
  };
  const Case cases[] = {
      {false, "/", "sub/report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/sub", "report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/sub", "./report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/sub", "../sub/report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/", "sub\\report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/", "//sub//report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/", "/sub/./report.txt", "/sub/report.txt", "/sub/report.txt"},
      {false, "/", "../secret", "/secret", "/secret"},
      {false, "/sub", "/../../secret", "/secret", "/secret"},
      {false, "/sub", "..\\..\\secret", "/secret", "/secret"},
      {false, "/sub", "/sub/..\\..\\..\\secret", "/secret", "/secret"},
      {false, "/", "\\..\\secret", "/secret", "/secret"},
      {false, "/sub", "", "/sub/", "/sub"},
      {false, "/", "sub/", "/sub/", "/sub"},
      {false, "/", "sub\\", "/sub/", "/sub"},
      {false, "/", "sub//", "/sub/", "/sub"},
      {false, "/sub", "..", "/", ""},
      {false, "/", ".", "/", ""},
      {false, "/", "//", "/", ""},
      {false, "/", "...", "/...", "/..."},
      {true, "/", "sub/", "/sub", "/sub"},
      {true, "/", "sub\\", "/sub", "/sub"},
      {true, "/sub", "..", "/", ""},
      {true, "/sub", ".", "/sub", "/sub"},
      {true, "/", "../..", "/", ""},
      {true, "/", "/../sub//.", "/sub", "/sub"},
      {true, "/sub", "..\\..", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd ? "CWD " : "") + c.current_dir + " + " + c.argument);
    const std::string resolved = c.cwd ? ftp::CWDDirectory(c.current_dir, c.argument)
                                       : ftp::ResolvePath(c.current_dir, c.argument);
    EXPECT_EQ(c.resolved, resolved);
    EXPECT_EQ(home + c.local, TranslatePath(resolved, home));
  }
  const std::string secret = TranslatePath(ftp::ResolvePath("/sub", "..\\../secret"), home);
  EXPECT_EQ("inside", ReadTextFile(secret));
}

size_t OpenDescriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

// Ten thousand sessions of one user must not need ten thousand descriptors
// for their home; but a directory put in the place of the one a session holds
// is a different home for the next login, while that session keeps its own.
TEST(HomeDirectoryTest, HomesOnOneDirectoryShareADescriptorUntilItIsReplaced) {
  TempDir dir;
  const std::filesystem::path home = dir.Path() / "home";
  std::filesystem::create_directory(home);
  WriteTextFile(home / "first.txt", "1");
  const size_t before = OpenDescriptors();
  auto first = std::make_unique<HomeDirectory>(home.string());
  const HomeDirectory second(home.string() + "/");
  HomeDirectory third(home.string());
  EXPECT_EQ(before + 1, OpenDescriptors());

  std::filesystem::rename(home, dir.Path() / "moved");
  std::filesystem::create_directory(home);
  WriteTextFile(home / "second.txt", "2");
  const HomeDirectory replaced(home.string());
  EXPECT_EQ(before + 2, OpenDescriptors());
  EXPECT_TRUE(replaced.Open("/second.txt", O_RDONLY).Valid());
  EXPECT_FALSE(replaced.Open("/first.txt", O_RDONLY).Valid());
  EXPECT_TRUE(third.Open("/first.txt", O_RDONLY).Valid());
  EXPECT_FALSE(third.Open("/second.txt", O_RDONLY).Valid());

  // The last holder of the first directory closes it.
  first.reset();
  third = HomeDirectory(home.string());
  EXPECT_TRUE(third.Open("/second.txt", O_RDONLY).Valid());
  EXPECT_TRUE(second.Open("/first.txt", O_RDONLY).Valid());
  EXPECT_EQ(before + 2, OpenDescriptors());
}

// These replies used to be "Access denied" for a full directory or an
// existing name and "Unknown Run-Time error : 020" for a file in the way:
// none told the user what was wrong.
TEST(ErrorMessageTest, DirectoryFailuresSayWhatIsWrong) {
  struct Case {
    int error_number;
    const char* message;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory."}, {EACCES, "Permission denied."},
      {EPERM, "Permission denied."},          {EEXIST, "File exists."},
      {ENOTEMPTY, "Directory not empty."},    {ENOTDIR, "Not a directory."},
      {EROFS, "Read-only file system."},      {ENAMETOOLONG, "File name too long."},
      {ENOSPC, "No space left on device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(c.message, DirectoryErrorMessage(c.error_number));
  }
}

TEST(ErrorMessageTest, PathErrorsNameTheFtpPathWithoutATrailingSlash) {
  EXPECT_EQ("/docs/x: No such file or directory.", PathErrorMessage("/docs/x/", ENOENT));
  EXPECT_EQ("/: Permission denied.", PathErrorMessage("/", EACCES));
  EXPECT_EQ("/a.bin: Not a directory.", PathErrorMessage("/a.bin", ENOTDIR));
}

TEST(ErrorMessageTest, SystemErrorIsTwoLinesWithTheOsCode) {
  EXPECT_EQ("System error, (OS Code 2):\nNo such file or directory", SystemErrorMessage(ENOENT));
  EXPECT_EQ("System error, (OS Code 21):\nIs a directory", SystemErrorMessage(EISDIR));
  EXPECT_EQ("Unable to open file \"/srv/docs/etc/passwd\"",
            OpenFileErrorMessage("/srv/docs/etc/passwd"));
}

}  // namespace
}  // namespace quillbox::app
