#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/context.h"

namespace quillbox::ftp {

// A wall-clock date and time with no zone attached: milliseconds counted on
// that clock from 1970-01-01 00:00:00.000. Whether it is local time or UTC is
// the field's business. 0 means "not set".
using TIdDateTime = int64_t;

struct TIdDateTimeParts {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

TIdDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0, int millisecond = 0);
TIdDateTimeParts DecodeDateTime(TIdDateTime date_time);
// The local wall clock at a moment given as Unix time.
TIdDateTime LocalDateTimeFromUnix(int64_t seconds, int millisecond = 0);
TIdDateTime LocalNow();
// Zone conversions with the process's time zone, daylight saving included.
TIdDateTime LocalToUTC(TIdDateTime local);
TIdDateTime UTCToLocal(TIdDateTime utc);

enum TIdDirItemType {
  ditDirectory,
  ditFile,
  ditSymbolicLink,
  ditSymbolicLinkDir,
  ditBlockDev,
  ditCharDev,
  ditFIFO,
  ditSocket
};

// One directory entry as the listing handler describes it.
class TIdFTPListItem {
 public:
  int64_t Size = 0;
  std::string Data;
  std::string FileName;  // no directory part
  std::string LocalFileName;
  bool SizeAvail = true;
  bool ModifiedAvail = true;
  TIdDateTime ModifiedDate = 0;  // local time
  TIdDateTime ModifiedDateGMT = 0;
  TIdDirItemType ItemType = ditFile;
  bool DirError = false;
  std::string PermissionDisplay;
};

// The fields the formatter reads beyond the base item; empty or zero means
// "not set" and the formatter falls back on a default.
class TIdFTPListOutputItem : public TIdFTPListItem {
 public:
  int32_t LinkCount = 0;
  std::string GroupName;
  std::string OwnerName;
  std::string LinkedItemName;
  int32_t NumberBlocks = 0;
  int32_t Inode = 0;
  TIdDateTime LastAccessDate = 0;
  TIdDateTime LastAccessDateGMT = 0;
  TIdDateTime CreationDate = 0;
  TIdDateTime CreationDateGMT = 0;
  std::string UniqueID;
  std::string MLISTPermissions;
  std::string UnixGroupPermissions;
  std::string UnixOwnerPermissions;
  std::string UnixOtherPermissions;
  int32_t UnixInode = 0;
  uint32_t WinAttribs = 0;
  int32_t WinDriveType = -1;
  std::string WinDriveLabel;
};

// Turns the items of one listing into text lines (no line terminators) in the
// Unix style. Lives for one listing command; raises no errors. Not
// thread-safe. Sorting uses strcoll, so the process locale decides the order.
class TIdFTPListOutput {
 public:
  // Appends an item with defaults; the reference stays valid while the
  // formatter lives.
  TIdFTPListOutputItem& Add();
  size_t Count() const noexcept { return items_.size(); }
  TIdFTPListOutputItem& Items(size_t index) { return items_.at(index); }

  // Long form: an optional "total" line, then one line per selected entry,
  // sorted.
  void LISTOutputDir(std::vector<std::string>& lines) const;
  // Name form (sorted printed names), or the long form with the switch "l".
  void NLISTOutputDir(std::vector<std::string>& lines) const;
  // Fact form: one line per item in insertion order with the facts in `facts`.
  void MLISTOutputDir(std::vector<std::string>& lines, TIdMLSDAttrs facts) const;

  bool HasSwitch(char letter) const noexcept;
  TIdDateTime GetLocalModTime(const TIdFTPListOutputItem& item) const;

  // Today's local date-time for the recent-or-old rule; 0 reads the clock.
  void SetNow(TIdDateTime local_now) noexcept { now_ = local_now; }

  std::string Switches;  // some of "l", "a", "T", in that order
  std::string Output;
  bool ExportTotalLine = false;

 private:
  std::vector<const TIdFTPListOutputItem*> SelectedSorted() const;
  std::string LongLine(const TIdFTPListOutputItem& item, TIdDateTime now) const;
  std::string FactLine(const TIdFTPListOutputItem& item, TIdMLSDAttrs facts) const;

  std::deque<TIdFTPListOutputItem> items_;
  TIdDateTime now_ = 0;
};

// The part of a name after its last "/" or "\".
std::string_view PrintedName(std::string_view file_name);

// The permission number of the fact UNIX.mode for three permission triples,
// e.g. 0664 for "rw-", "rw-", "r--".
unsigned UnixModeOf(std::string_view owner, std::string_view group, std::string_view other);

// A LIST, NLST or STAT argument split into a leading "-" word of switches and
// the path after the first blank.
struct TIdListArgument {
  std::string Switches;  // as the client wrote them, "-" included; empty for none
  std::string Path;
};
TIdListArgument SplitListArgument(std::string_view argument);

// The formatter's switch letters for the client's switch text: "l", "a" and
// "T" where the text holds them (case-sensitive), in that order.
std::string FormatterSwitches(std::string_view client_switches);

}  // namespace quillbox::ftp
