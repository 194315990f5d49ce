/*
 * Checks ListOutput's long, name-only and fact listings, along with the helpers that turn
 * permission triples into a mode and split a LIST argument into switches and path. Most tests
 * build a formatter with a fixed "now", add entries with known times, render them and compare
 * whole lines, so a change in padding or order fails. Time zone and collation locale are
 * process-wide: the fixture sets TZ before each test and puts it back afterwards, while a test
 * that changes LC_COLLATE restores it itself. Times are written as UTC or as local time in a fixed
 * zone, which lets the expected text be worked out by hand.
 */
#include "ftp/listing/list_output.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <vector>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

using Lines = std::vector<std::string>;

// The moment of a UTC calendar date and time.
FileTime Utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
             int millisecond = 0) {
  using namespace std::chrono;
  // The date becomes a day count and the rest is added as plain durations, so nothing here depends
  // on TZ and the sum keeps its milliseconds.
  return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) +
         seconds(second) + milliseconds(millisecond);
}

// The moment at which the tests' usual zone, one hour ahead of UTC all year,
// shows this date and time.
FileTime Local(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
               int millisecond = 0) {
  // Holds only for the zone that SetUp selects; a test that calls UseZone with daylight-saving
  // rules has to state its times with Utc. Local(2026, 12, 10, 0, 30) is 23:30 UTC on 9 December.
  return Utc(year, month, day, hour, minute, second, millisecond) - std::chrono::hours(1);
}

// Runs each test in a known time zone and restores the process's afterwards.
class ListOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv in UseZone may invalidate the pointer that getenv
    // returned.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    // POSIX zone strings count hours west of Greenwich as positive, so the minus sign puts local
    // time ahead of UTC. With no second zone name there is no daylight saving.
    UseZone("CET-1");  // one hour ahead of UTC all year
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings to the C library, so a variable that was
    // absent is removed again rather than set to "".
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this the C library could go on using the test's zone after the variable has changed
    // back.
    tzset();
  }
  // The variable alone is not enough: localtime_r need not look at TZ again until tzset has run.
  // Tests may call this midway, since TearDown restores the value saved in SetUp.
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Collates by an Italian or English UTF-8 locale, whose order is not the
  // bytes'; the locale's name, or nullptr when none is installed.
  static const char* UseCollatingLocale() {
    // The same locale goes by different spellings on different systems, so the first one accepted
    // wins. A failed setlocale changes nothing; a successful one stays in force for the whole
    // process, so the caller must save LC_COLLATE first and restore it afterwards.
    for (const char* name : {"it_IT.UTF-8", "it_IT.utf8", "en_US.UTF-8", "en_US.utf8"}) {
      if (std::setlocale(LC_COLLATE, name) != nullptr) return name;
    }
    return nullptr;
  }

  // A formatter whose "today" is 13 December 2026, noon.
  static ListOutput Formatter(const std::string& switches = "") {
    // Pinning "now" keeps the choice between time and year in the long form independent of the day
    // the tests run. The total line is switched on, which is why expected long listings begin with
    // "total 0".
    ListOutput output;
    output.export_total_line_ = true;
    output.switches_ = switches;
    output.SetNow(Local(2026, 12, 13, 12, 0));
    return output;
  }
  static void AddItem(ListOutput& output, DirItemType type, const std::string& name, int64_t size,
                      FileTime modified) {
    output.Add(type, name, size, modified);
  }
  // Listing takes the formatter as const, so a test can render the same entries in several forms
  // one after another.
  static Lines List(const ListOutput& output) {
    Lines lines;
    output.LISTOutputDir(lines);
    return lines;
  }
  static Lines NameList(const ListOutput& output) {
    Lines lines;
    output.NLISTOutputDir(lines);
    return lines;
  }
  // The wanted facts are passed with each call, not stored in the formatter, so one set of entries
  // can be rendered with different facts.
  static Lines Facts(const ListOutput& output, MlsFacts facts) {
    Lines lines;
    output.MLISTOutputDir(lines, facts);
    return lines;
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_tz_;
};

TEST_F(ListOutputTest, LongFormLines) {
  struct Case {
    const char* name;
    DirItemType type;
    const char* file_name;
    int64_t size;
    FileTime modified;
    const char* switches;
    const char* line;
  };
  // Three days before the formatter's "now", hence recent. Cases that are not about dates share
  // it; its five seconds show only under -T.
  const FileTime dec10 = Local(2026, 12, 10, 14, 30, 5);
  // With "now" at noon on 13 December 2026, the time of day is shown from the start of 13 June up
  // to and including "now": 13 June 08:01 counts although it is over six months back to the hour,
  // while 12 June and 12:01 today show the year. Sizes are right-aligned in eight columns and push
  // the line wider when longer, never cut. A directory prints 512 whatever size was added.
  const Case cases[] = {
      {"file this year", DirItemType::File, "report.txt", 1234, dec10, "",
       "-rw-rw-r--   1 root     root         1234 Dec 10 14:30 report.txt"},
      {"old directory: 512, zero-padded day, year", DirItemType::Directory, "archive", 4096,
       Local(2025, 6, 2, 9, 15), "",
       "drw-rw-r--   1 root     root          512 Jun 02  2025 archive"},
      {"six months ago today is recent", DirItemType::File, "a", 0, Local(2026, 6, 13, 8, 1), "",
       "-rw-rw-r--   1 root     root            0 Jun 13 08:01 a"},
      {"one day older is old", DirItemType::File, "a", 0, Local(2026, 6, 12, 8, 1), "",
       "-rw-rw-r--   1 root     root            0 Jun 12  2026 a"},
      // A future date used to show its time, which a client reads as this year.
      {"future shows the year", DirItemType::File, "a", 0, Local(2031, 1, 5, 23, 59), "",
       "-rw-rw-r--   1 root     root            0 Jan 05  2031 a"},
      {"a minute ahead is future", DirItemType::File, "a", 0, Local(2026, 12, 13, 12, 1), "",
       "-rw-rw-r--   1 root     root            0 Dec 13  2026 a"},
      {"now itself is recent", DirItemType::File, "a", 0, Local(2026, 12, 13, 12, 0), "",
       "-rw-rw-r--   1 root     root            0 Dec 13 12:00 a"},
      {"-T shows seconds and year", DirItemType::File, "report.txt", 1234, dec10, "T",
       "-rw-rw-r--   1 root     root         1234 Dec 10 14:30:05 2026 report.txt"},
      {"-T on an old entry", DirItemType::File, "a", 1, Local(1999, 2, 3, 4, 5, 6), "T",
       "-rw-rw-r--   1 root     root            1 Feb 03 04:05:06 1999 a"},
      {"ten-digit size widens", DirItemType::File, "big", 1234567890, dec10, "",
       "-rw-rw-r--   1 root     root     1234567890 Dec 10 14:30 big"},
      {"backslash name prints its last part", DirItemType::File, "dir\\name.txt", 5, dec10, "",
       "-rw-rw-r--   1 root     root            5 Dec 10 14:30 name.txt"},
      {"symbolic link", DirItemType::SymbolicLink, "ln", 7, dec10, "",
       "lrwxrwxr-x   1 root     root            7 Dec 10 14:30 ln"},
      {"link to a directory", DirItemType::SymbolicLinkDir, "lnd", 7, dec10, "",
       "-rwxrwxr-x   1 root     root            7 Dec 10 14:30 lnd"},
      {"year below 1000 is zero-padded", DirItemType::File, "a", 0, Local(999, 3, 4, 5, 6, 7), "",
       "-rw-rw-r--   1 root     root            0 Mar 04  0999 a"},
      {"-T pads a short year too", DirItemType::File, "a", 0, Local(42, 3, 4, 5, 6, 7), "T",
       "-rw-rw-r--   1 root     root            0 Mar 04 05:06:07 0042 a"},
      {"five-digit year", DirItemType::File, "a", 0, Local(12026, 1, 2, 3, 4), "",
       "-rw-rw-r--   1 root     root            0 Jan 02  12026 a"},
      {"negative size keeps its sign", DirItemType::File, "a", -1, dec10, "",
       "-rw-rw-r--   1 root     root           -1 Dec 10 14:30 a"},
      {"nineteen-digit size", DirItemType::File, "a", INT64_MAX, dec10, "",
       "-rw-rw-r--   1 root     root     9223372036854775807 Dec 10 14:30 a"},
      {"name under a path", DirItemType::File, "dir/sub/name with  blanks", 5, dec10, "",
       "-rw-rw-r--   1 root     root            5 Dec 10 14:30 name with  blanks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh formatter for each case, so the listing is the total line and exactly one entry.
    ListOutput output = Formatter(c.switches);
    AddItem(output, c.type, c.file_name, c.size, c.modified);
    EXPECT_EQ((Lines{"total 0", c.line}), List(output));
  }
}

TEST_F(ListOutputTest, RecentLimitCrossesTheYearInSpring) {
  ListOutput output = Formatter();
  // Replaces the "now" set by Formatter. Six months before 10 January 2026 is 10 July 2025, so the
  // limit must borrow from the year: "a" shows its time though it dates from last year, and "b",
  // one day older, shows the year.
  output.SetNow(Local(2026, 1, 10));
  AddItem(output, DirItemType::File, "a", 0, Local(2025, 7, 10, 1, 2));
  AddItem(output, DirItemType::File, "b", 0, Local(2025, 7, 9, 1, 2));
  EXPECT_EQ((Lines{"total 0", "-rw-rw-r--   1 root     root            0 Jul 10 01:02 a",
                   "-rw-rw-r--   1 root     root            0 Jul 09  2025 b"}),
            List(output));
}

TEST_F(ListOutputTest, SelectionAndOrder) {
  const FileTime when = Local(2026, 12, 1, 10, 0);
  // Entries go in unsorted, so the expected order has to come from the formatter.
  const auto fill = [when](ListOutput& output) {
    AddItem(output, DirItemType::File, "alpha", 1, when);
    AddItem(output, DirItemType::Directory, "..", 0, when);
    AddItem(output, DirItemType::File, "Zeta", 1, when);
    AddItem(output, DirItemType::Fifo, "pipe", 0, when);
    AddItem(output, DirItemType::Directory, "docs", 0, when);
    AddItem(output, DirItemType::File, ".profile", 1, when);
    AddItem(output, DirItemType::Directory, ".", 0, when);
  };
  // The C locale collates by byte: capitals first.
  ASSERT_STREQ("C", std::setlocale(LC_COLLATE, nullptr));
  struct Case {
    const char* switches;
    Lines names;
  };
  // Without "a" only "." and ".." are dropped; .profile stays. The fifo is left out in both cases,
  // and directories are sorted in among the files rather than grouped.
  const Case cases[] = {
      {"", {".profile", "Zeta", "alpha", "docs"}},
      {"a", {".", "..", ".profile", "Zeta", "alpha", "docs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    ListOutput output = Formatter(c.switches);
    fill(output);
    EXPECT_EQ(c.names, NameList(output));
    const Lines long_lines = List(output);
    // The extra line is the total. This has to be an ASSERT, because the loop below indexes
    // long_lines by the position of each name.
    ASSERT_EQ(c.names.size() + 1, long_lines.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      // Compares the tail of the line including the blank before the name, so a longer name that
      // merely ends the same way does not pass.
      EXPECT_EQ(" " + c.names[i],
                long_lines[i + 1].substr(long_lines[i + 1].size() - c.names[i].size() - 1));
    }
  }
  // The switch letters are given without a dash. With "l" the name listing matches the long one in
  // full, total line included.
  ListOutput with_l = Formatter("la");
  fill(with_l);
  EXPECT_EQ(List(with_l), NameList(with_l)) << "NLST -l gives the long form";
}

TEST_F(ListOutputTest, OrderFollowsTheLocalesCollation) {
  // Copied because a later setlocale call may overwrite the string it returned. The skip below
  // needs no restore, since a failed lookup leaves the locale as it was.
  const std::string saved = std::setlocale(LC_COLLATE, nullptr);
  const char* locale = UseCollatingLocale();
  if (locale == nullptr) GTEST_SKIP() << "no Italian or English UTF-8 locale installed";
  // Names whose order differs from their bytes' (accents, case, punctuation),
  // and pairs told apart only by accent or case after a ligature whose
  // collation key is many times its length: a key cut short would tie them.
  std::vector<std::string> names = {
      "zeta", "Zeta", "éclair", "eclair", "Eclair",  "e-mail", "email", "_x",  "10",  "9",   "b",
      "B",    "àà",   "ab",     "straße", "strasse", "ǅ",      "ÿ",     "ﷺaE", "ﷺae", "ﷺﷺé", "ﷺﷺe"};
  // These two differ only by an accent in the middle of 81 letters, so they tie on base letters
  // and are told apart late in the collation key.
  names.push_back(std::string(40, 'a') + "é" + std::string(40, 'b'));
  names.push_back(std::string(40, 'a') + "e" + std::string(40, 'b'));
  ListOutput output = Formatter();
  for (const std::string& name : names) {
    AddItem(output, DirItemType::File, name, 0, Local(2026, 12, 1));
  }
  Lines expected = names;
  // strcoll under the same locale is the reference. The sort is stable, so names that compare
  // equal are expected in the order they were added.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const std::string& a, const std::string& b) {
                     return std::strcoll(a.c_str(), b.c_str()) < 0;
                   });
  // The listing must be taken while the collating locale is still in force; only then is the old
  // one put back.
  const Lines got = NameList(output);
  std::setlocale(LC_COLLATE, saved.c_str());
  EXPECT_EQ(expected, got) << locale;
  // Guards the check above: if the locale happened to order these names by their bytes, a
  // formatter that ignored it would pass as well.
  Lines by_bytes = names;
  std::sort(by_bytes.begin(), by_bytes.end());
  EXPECT_NE(by_bytes, got) << "the locale's order, not the bytes'";
}

// Names that tie over a long stretch of their collation keys, in every way a
// sort that compares only part of each key at a time could get wrong: equal
// first levels with accents or case told apart far into the key, keys that
// are prefixes of each other, keys longer than any buffer made for them.
TEST_F(ListOutputTest, LongSharedKeysKeepTheLocalesOrder) {
  const std::string saved = std::setlocale(LC_COLLATE, nullptr);
  const char* locale = UseCollatingLocale();
  if (locale == nullptr) GTEST_SKIP() << "no Italian or English UTF-8 locale installed";
  const std::string stem = "holiday photos from the summer by the lake, day ";
  // An empty ending gives the base name itself, which is thus a prefix of the other variants.
  const auto variants = [](const std::string& base, std::initializer_list<const char*> endings) {
    std::vector<std::string> names;
    for (const char* ending : endings) names.push_back(base + ending);
    return names;
  };
  std::vector<std::string> numbered;
  // 7919 and 300 share no factor, so n takes each value from 0 to 299 once and no name repeats.
  // For i = 1, n is 119, giving "day 119.jpg" and IMG_20240101_00119.jpg; for i = 3, n is 57, a
  // multiple of three, giving "day 57.JPG".
  for (int i = 0; i < 300; ++i) {
    // Scattered, so that the sort has work to do.
    const int n = (i * 7919) % 300;
    numbered.push_back(stem + std::to_string(n) + (n % 3 == 0 ? ".JPG" : ".jpg"));
    // Adding 100000 and cutting the leading 1 pads the number with zeros to five digits.
    numbered.push_back("IMG_20240101_" + std::to_string(100000 + n).substr(1) + ".jpg");
  }
  std::vector<std::string> prefixes;
  // Runs of a single letter, each a prefix of the longer ones. The names added below are all 81
  // characters long and differ from the plain run of 81 in the case or accent of the last letter,
  // or in one punctuation mark in the middle.
  for (size_t length : {39, 40, 41, 80, 81, 120}) prefixes.push_back(std::string(length, 'a'));
  prefixes.push_back(std::string(80, 'a') + "A");
  prefixes.push_back(std::string(80, 'a') + "à");
  prefixes.push_back(std::string(40, 'a') + "-" + std::string(40, 'a'));
  prefixes.push_back(std::string(40, 'a') + "_" + std::string(40, 'a'));
  const std::string huge(600, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> names;
    // Only the last case needs "a", without which its "." and ".." would not be listed.
    const char* switches = "";
  };
  const Case cases[] = {
      {"accents and case after a long equal first level",
       variants(stem + "twelve e",
                {"e", "é", "E", "É", "è", "ê", "ë", "e-", "e_", "e ", "ex", "", "é-", "E-"})},
      {"numbers far into long names", numbered},
      {"keys that are prefixes of each other", prefixes},
      {"keys longer than any buffer", variants(huge, {"", "é", "e", "E", "-", "a", "É"})},
      {"hidden names and navigation beside long names",
       {".", "..", "." + stem + "1", stem + "1", "." + stem + "1é", ".." + stem, "_" + stem + "1",
        stem + "1é"},
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListOutput output = Formatter(c.switches);
    for (const std::string& name : c.names) {
      // Every entry is added as a plain file, "." and ".." included, so their place in the
      // expected order depends on the name alone.
      AddItem(output, DirItemType::File, name, 0, Local(2026, 12, 1));
    }
    Lines expected = c.names;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::string& a, const std::string& b) {
                       // Names starting with a dot come first, "." goes before "..", and the
                       // locale decides the rest. A name such as ".." followed by the stem is
                       // hidden but is not navigation, so it is collated like other hidden names.
                       // In cases with no leading dots this is plain strcoll.
                       const bool a_hidden = a[0] == '.', b_hidden = b[0] == '.';
                       if (a_hidden != b_hidden) return a_hidden;
                       if ((a == "." || a == "..") && (b == "." || b == ".."))
                         return a.size() < b.size();
                       return std::strcoll(a.c_str(), b.c_str()) < 0;
                     });
    EXPECT_EQ(expected, NameList(output)) << locale;
  }
  // Reached even when a case fails, because the checks in the loop are EXPECTs and do not leave
  // the test.
  std::setlocale(LC_COLLATE, saved.c_str());
}

TEST_F(ListOutputTest, EmptyListings) {
  ListOutput output = Formatter();
  EXPECT_EQ((Lines{"total 0"}), List(output));
  EXPECT_EQ(Lines{}, NameList(output));
  EXPECT_EQ(Lines{}, Facts(output, MlsFact::Type | MlsFact::ModDate | MlsFact::Size));
  // The flag is read when the listing is made, so changing it affects a formatter that has already
  // been used. Only the long form has a total line, present even with no entries.
  output.export_total_line_ = false;
  EXPECT_EQ(Lines{}, List(output));

  ListOutput navigation = Formatter("a");
  AddItem(navigation, DirItemType::Directory, ".", 4096, Local(2026, 12, 1, 10, 0));
  AddItem(navigation, DirItemType::Directory, "..", 4096, Local(2026, 12, 1, 10, 0));
  EXPECT_EQ((Lines{"total 0", "drw-rw-r--   1 root     root          512 Dec 01 10:00 .",
                   "drw-rw-r--   1 root     root          512 Dec 01 10:00 .."}),
            List(navigation));
}

TEST_F(ListOutputTest, FactLines) {
  ListOutput output = Formatter();
  // 14:30 local is 13:30 UTC one hour ahead.
  AddItem(output, DirItemType::File, "report.txt", 1234, Local(2026, 12, 10, 14, 30, 0));
  // Milliseconds appear in the modify fact only when they are not zero, here as .250. The names
  // "." and ".." turn the type from dir into cdir and pdir.
  AddItem(output, DirItemType::Directory, ".", 4096, Local(2026, 12, 10, 14, 30, 0, 250));
  AddItem(output, DirItemType::Directory, "..", 4096, Local(2026, 12, 10, 14, 30, 0));
  // Half past midnight local time falls on the previous day in UTC, hence 20261209233000. The fact
  // form prints the name whole, where the long form would keep only the part after the backslash.
  AddItem(output, DirItemType::Directory, "sub\\dir", 4096, Local(2026, 12, 10, 0, 30, 0));
  // The epoch is a time like any other: it used to stand for "no time" and
  // lost its fact.
  AddItem(output, DirItemType::File, "epoch", 1, Utc(1970, 1, 1));
  // Half a second before the epoch is a negative time. It must round down to 23:59:59 and add
  // .500; rounding toward zero would give the wrong second.
  AddItem(output, DirItemType::File, "older", 9, Utc(1969, 12, 31, 23, 59, 59, 500));

  // Fact lines come in the order the entries were added, without sorting, without a total line,
  // and with "." and ".." present although "a" is not set. Directories keep their real size of
  // 4096 here.
  EXPECT_EQ((Lines{"type=file;size=1234;modify=20261210133000; report.txt",
                   "type=cdir;size=4096;modify=20261210133000.250; .",
                   "type=pdir;size=4096;modify=20261210133000; ..",
                   "type=dir;size=4096;modify=20261209233000; sub\\dir",
                   "type=file;size=1;modify=19700101000000; epoch",
                   "type=file;size=9;modify=19691231235959.500; older"}),
            Facts(output, MlsFact::Type | MlsFact::ModDate | MlsFact::Size));
  // With no facts asked for, the line is the bare name, with no blank before it.
  EXPECT_EQ((Lines{"report.txt", ".", "..", "sub\\dir", "epoch", "older"}),
            Facts(output, MlsFacts{}));
}

// Facts the handler knows nothing of (creation and access times, a unique id,
// a drive's type and label) are left out even when asked for.
TEST_F(ListOutputTest, EveryFact) {
  ListOutput output = Formatter();
  // Midnight on 1 March local time is 23:00 UTC on 28 February, as 2026 is not a leap year.
  AddItem(output, DirItemType::File, "f", 5, Local(2026, 3, 1));
  AddItem(output, DirItemType::SymbolicLink, "ln", 1, Local(2026, 3, 1));
  // The order of the flags does not matter: size is named first here, yet type leads each line.
  const MlsFacts all = MlsFact::Size | MlsFact::Type | MlsFact::Perm | MlsFact::CreateDate |
                       MlsFact::ModDate | MlsFact::UnixMode | MlsFact::UnixOwner |
                       MlsFact::UnixGroup | MlsFact::UniqueID | MlsFact::LastAccessTime |
                       MlsFact::WinAttribs | MlsFact::Win32DT | MlsFact::Win32DL;
  EXPECT_EQ((Lines{"type=file;size=5;perm=;modify=20260228230000;UNIX.mode=0664;UNIX.owner=root;"
                   "UNIX.group=root;win32.ea=0x00000000; f",
                   "type=OS.unix=slink:ln;size=1;perm=;modify=20260228230000;UNIX.mode=0775;"
                   "UNIX.owner=root;UNIX.group=root;win32.ea=0x00000000; ln"}),
            Facts(output, all));
}

// The long form shows the local clock at each moment, the fact form the
// moment in UTC. When the clocks go back, two files an hour apart both show
// the repeated hour in the long form and stay apart in the fact form.
TEST_F(ListOutputTest, LocalTimesFollowTheZoneAndItsDaylightSaving) {
  struct File {
    const char* name;
    FileTime modified;
    const char* line;
    const char* facts;
  };
  struct Case {
    const char* zone;
    std::vector<File> files;
  };
  // In the first zone 10:00 UTC in July is 12:00 local, two hours ahead, and 1 January is more
  // than six months before "now", so it shows the year. In Rome the clocks go back at 01:00 UTC on
  // 25 October 2026: 00:30 UTC is 02:30 at two hours ahead, and 01:30 UTC is 02:30 again at one
  // hour ahead.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {{"summer", Utc(2026, 7, 1, 10, 0),
         "-rw-rw-r--   1 root     root            1 Jul 01 12:00 summer",
         "type=file;size=1;modify=20260701100000; summer"},
        {"winter", Utc(2026, 1, 1, 11, 0),
         "-rw-rw-r--   1 root     root            1 Jan 01  2026 winter",
         "type=file;size=1;modify=20260101110000; winter"}}},
      {"Europe/Rome",
       {{"first", Utc(2026, 10, 25, 0, 30),
         "-rw-rw-r--   1 root     root            1 Oct 25 02:30 first",
         "type=file;size=1;modify=20261025003000; first"},
        {"second", Utc(2026, 10, 25, 1, 30),
         "-rw-rw-r--   1 root     root            1 Oct 25 02:30 second",
         "type=file;size=1;modify=20261025013000; second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Set before anything is listed, since the long form depends on the zone in force. The
    // formatter's "now" is in December, when both zones are one hour ahead, so it is still noon.
    UseZone(c.zone);
    ListOutput output = Formatter();
    Lines lines = {"total 0"};
    Lines facts;
    for (const File& file : c.files) {
      // The files are given in alphabetical order, so the sorted long form and the fact form,
      // which keeps the order of adding, can share one sequence.
      AddItem(output, DirItemType::File, file.name, 1, file.modified);
      lines.push_back(file.line);
      facts.push_back(file.facts);
    }
    EXPECT_EQ(lines, List(output));
    EXPECT_EQ(facts, Facts(output, MlsFact::Type | MlsFact::ModDate | MlsFact::Size));
  }
}

TEST(UnixModeTest, PermissionNumber) {
  struct Case {
    const char* owner;
    const char* group;
    const char* other;
    unsigned mode;
  };
  // A lower-case s or t means the special bit plus execute, a capital one the special bit alone.
  // "rws", "r-S", "r-t" gives 0700 + 04000, 040 + 02000 and 05 + 01000, which add up to 07745.
  const Case cases[] = {{"rw-", "rw-", "r--", 0664},
                        {"rwx", "r-x", "r-x", 0755},
                        {"rws", "r-S", "r-t", 07745},
                        {"--S", "--s", "--T", 07010},
                        {"---", "---", "---", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + c.group + c.other);
    EXPECT_EQ(c.mode, UnixModeOf(c.owner, c.group, c.other));
  }
}

TEST(ListArgumentTest, LeadingDashWordIsTheSwitches) {
  struct Case {
    const char* argument;
    const char* switches;
    const char* path;
    const char* letters;
  };
  // Only a first word that starts with a dash is split off, and just one blank after it is
  // dropped, so "-Tal  two words" leaves a path that begins with a blank. In "-L -A -t" the later
  // words belong to the path.
  const Case cases[] = {
      {"", "", "", ""},
      {"docs", "", "docs", ""},
      {"-la docs", "-la", "docs", "la"},
      {"docs -la", "", "docs -la", ""},
      {"-a", "-a", "", "a"},
      {"-Tal  two words", "-Tal", " two words", "laT"},
      {"-R", "-R", "", ""},
      {"-L -A -t", "-L", "-A -t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const ListArgument split = SplitListArgument(c.argument);
    EXPECT_EQ(c.switches, split.switches_);
    EXPECT_EQ(c.path, split.path_);
    // The letters come out without the dash, in the fixed order l, a, T, so "-Tal" gives "laT".
    // Case matters and other letters are dropped: neither "-R" nor "-L" leaves anything.
    EXPECT_EQ(c.letters, FormatterSwitches(split.switches_));
  }
}

}  // namespace
}  // namespace quillbox::ftp
