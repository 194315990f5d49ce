/*
 * Checks how an FTP path argument becomes an absolute path. Table rows pair a current directory
 * and an argument with the expected result, and a trace names the failing row. ResolvePath gets
 * the widest cover: fixed rows, then a generated set of spellings checked against general rules
 * instead of expected strings. The remaining tests cover the processing modes, the dropping of a
 * trailing separator, and the CWD and CDUP helpers, whose treatment of that separator differs from
 * ResolvePath.
 */
#include "ftp/control/path_processing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

struct PathCase {
  const char* current_dir;
  const char* argument;
  const char* expected;
};

// An argument that starts with a separator replaces the current directory, and ".." at the root
// stays at the root. From "/a/b", "../../../c" climbs three levels over two names and gives "/c".
// A trailing separator in the argument survives ("c/" gives "/a/b/c/"), and an empty argument adds
// one, while "." does not. Names such as "..." and "..foo" are ordinary names.
TEST(ProcessPathTest, ResolvesAgainstTheCurrentDirectory) {
  const PathCase cases[] = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b", "c/", "/a/b/c/"},
      {"/a/b", "../c", "/a/c"},
      {"/a/b", "../../../c", "/c"},
      {"/a/b", "./c", "/a/b/c"},
      {"/a/b", "c/./", "/a/b/c/"},
      {"/a/b", ".", "/a/b"},
      {"/a/b", "", "/a/b/"},
      {"/a/b", "..", "/a"},
      {"/a/b", "../", "/a/"},
      {"/a/b/", "c", "/a/b/c"},
      {"/a/b", "c//d", "/a/b/c/d"},
      {"/a/b", "c\\d", "/a/b/c/d"},
      {"/a/b", "..\\c", "/a/c"},
      {"/a/b", "c\\", "/a/b/c/"},
      {"/a/b", "...", "/a/b/..."},
      {"/a/b", "..foo", "/a/b/..foo"},
      {"/a/b", "foo..", "/a/b/foo.."},
      {"/a/b", "c/..", "/a/b"},
      {"/", "c", "/c"},
      {"/", "", "/"},
      {"/", ".", "/"},
      {"/", "..", "/"},
      {"/", "../", "/"},
      {"/", "../../..", "/"},
      {"/", "../c", "/c"},
      {"/", "../../etc/x", "/etc/x"},
      {"/", "//", "/"},
      {"/a/b", "/x", "/x"},
      {"/a/b", "/x/", "/x/"},
      {"/a/b", "/", "/"},
      {"/a/b", "/x/../y", "/y"},
      {"/a/b", "/a//b/../c", "/a/c"},
      {"/a/b", "//x", "/x"},
      {"/a/b", "/..", "/"},
      {"/a/b", "/../../etc/x", "/etc/x"},
      {"/a/b", "/./x", "/x"},
      {"/a/b", "\\..\\..\\etc", "/etc"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.current_dir) + " + " + c.argument);
    EXPECT_EQ(c.expected, ResolvePath(c.current_dir, c.argument));
    // The rows hold for the default processing and for DOS alike, so backslashes count as
    // separators in both.
    EXPECT_EQ(c.expected, ResolvePath(c.current_dir, c.argument, PathProcessing::DOS));
  }
}

// Every spelling built from a few awkward names, relative or absolute, comes
// out resolved: absolute, with no empty, "." or ".." name.
TEST(ProcessPathTest, EverySpellingComesOutResolved) {
  const std::string names[] = {"..", ".", "", "x", "...", "\\", "..\\.."};
  std::vector<std::string> arguments = {""};
  // Each round appends the seven names to all arguments so far, so the list grows from 1 to 8, 64,
  // 512 and 4096 entries, some of them repeated.
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& argument : arguments) {
      for (const std::string& name : names) longer.push_back(argument + "/" + name);
    }
    // The new entries are added after the inner loop, because growing the vector while iterating
    // over it would invalidate the iterators.
    arguments.insert(arguments.end(), longer.begin(), longer.end());
  }
  for (const char* current_dir : {"/", "/a", "/a/b/"}) {
    for (const std::string& argument : arguments) {
      // Non-empty arguments start with "/", so cutting one character turns "/../x" into "../x".
      // The empty argument is cut at 0, since substr(1) on an empty string throws.
      for (const std::string& spelling : {argument, argument.substr(argument.empty() ? 0 : 1)}) {
        const std::string result = ResolvePath(current_dir, spelling);
        SCOPED_TRACE(std::string(current_dir) + " + " + spelling + " -> " + result);
        // An assertion that ends the test, because front() below must not be called on an empty
        // string.
        ASSERT_FALSE(result.empty());
        EXPECT_EQ(std::string::npos, result.find("//"));
        EXPECT_EQ('/', result.front());
        // Each name framed by separators; a trailing "/" is allowed.
        std::string framed = result;
        if (framed.size() > 1 && framed.back() == '/') framed.pop_back();
        // The closing separator lets "/../" also match a final name: "/a/.." is searched as
        // "/a/../". The root is left alone, as it would become "//" and fail the search.
        if (framed != "/") framed += '/';
        for (const char* bad : {"//", "/./", "/../", "\\"}) {
          EXPECT_EQ(std::string::npos, framed.find(bad)) << bad;
        }
      }
    }
  }
}

// With Unix processing "..\c" is one name, so nothing climbs, and a final backslash is no
// separator.
TEST(ProcessPathTest, UnixProcessingKeepsBackslashInNames) {
  EXPECT_EQ("a\\b/c", NormalizeFtpPath("a\\b/c", PathProcessing::Unix));
  EXPECT_EQ("/a/b/..\\c", ResolvePath("/a/b", "..\\c", PathProcessing::Unix));
  EXPECT_EQ("/a/b/c\\", ResolvePath("/a/b", "c\\", PathProcessing::Unix));
}

TEST(ProcessPathTest, CustomProcessingRewritesBeforeResolving) {
  // The processor edits the string in place, so "/x" becomes "/custom/x". Without a processor, as
  // in the second check, Custom still resolves the path as usual.
  const CustomPathProcessor prefix = [](std::string& path) { path = "/custom" + path; };
  EXPECT_EQ("/custom/x", ResolvePath("/a", "/x", PathProcessing::Custom, prefix));
  EXPECT_EQ("/a/y", ResolvePath("/a", "x/../y", PathProcessing::Custom));
}

TEST(IgnoreLastPathDelimTest, DropsOneTrailingSeparator) {
  struct Case {
    const char* path;
    PathProcessing processing;
    const char* expected;
  };
  // Just one separator goes, so "a//" keeps one. Under Unix an empty path becomes "/", while
  // Custom returns its input unchanged. A backslash is dropped under DOS and OSDependent but kept
  // under Unix.
  const Case cases[] = {
      {"", PathProcessing::Unix, "/"},           {"/", PathProcessing::Unix, "/"},
      {"a/", PathProcessing::Unix, "a"},         {"a//", PathProcessing::Unix, "a/"},
      {"a\\", PathProcessing::Unix, "a\\"},      {"a\\", PathProcessing::DOS, "a"},
      {"a\\", PathProcessing::OSDependent, "a"}, {"/a/b", PathProcessing::OSDependent, "/a/b"},
      {"a/", PathProcessing::Custom, "a/"},      {"", PathProcessing::Custom, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, IgnoreLastPathDelim(c.path, c.processing));
  }
}

// An empty argument means the root here, not the current directory. A trailing separator is
// dropped ("sub/" gives "/a/sub"), except that a plain "..", "../" or "..\" from "/a/b" gives
// "/a/", the same as CDUPDirectory. A longer path that merely ends in "../" follows the first
// rule: "b/c/../" gives "/a/b".
TEST(CWDTest, DirectoryHandedToTheEvent) {
  const PathCase cases[] = {
      {"/a", "", "/"},
      {"/a", "/", "/"},
      {"/a", "sub", "/a/sub"},
      {"/a", "sub/", "/a/sub"},
      {"/a", "..", "/"},
      {"/a/b", "..", "/a/"},
      {"/a/b", "../", "/a/"},
      {"/a/b", "..\\", "/a/"},
      {"/a", ".", "/a"},
      {"/a", "./", "/a"},
      {"/a", "a//b", "/a/a/b"},
      {"/a", "/a//b", "/a/b"},
      {"/a", "x\\\\y", "/a/x/y"},
      {"/a", "x/\\y", "/a/x/y"},
      {"/a", "x\\/y", "/a/x/y"},
      {"/a", "/../..", "/"},
      {"/", "../../etc", "/etc"},
      {"/a", "b/c/../", "/a/b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.current_dir) + " + " + c.argument);
    EXPECT_EQ(c.expected, CWDDirectory(c.current_dir, c.argument));
  }
}

TEST(CDUPTest, ParentWithTrailingSeparator) {
  // The argument stays empty because the loop does not use it. The root is its own parent, and a
  // trailing separator on the current directory changes nothing.
  const PathCase cases[] = {
      {"/a/b", "", "/a/"}, {"/a/b/", "", "/a/"}, {"/a", "", "/"}, {"/", "", "/"}};
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.current_dir);
    EXPECT_EQ(c.expected, CDUPDirectory(c.current_dir));
  }
}

}  // namespace
}  // namespace quillbox::ftp
