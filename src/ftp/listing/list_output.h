#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/ftp_session.h"

namespace quillbox::ftp {

// A wall-clock date and time with no zone attached: milliseconds counted on
// that clock from 1970-01-01 00:00:00.000. Whether it is local time or UTC is
// the field's business. 0 means "not set".
using DateTime = int64_t;

struct DateTimeParts {
  int year_ = 1970, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0, millisecond_ = 0;
};

DateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0);
DateTimeParts DecodeDateTime(DateTime date_time);
// The local wall clock at a moment given as Unix time.
DateTime LocalDateTimeFromUnix(int64_t seconds, int millisecond = 0);
DateTime LocalNow();
// Zone conversions with the process's time zone, daylight saving included.
DateTime LocalToUTC(DateTime local);
DateTime UTCToLocal(DateTime utc);

enum class DirItemType {
  Directory,
  File,
  SymbolicLink,
  SymbolicLinkDir,
  BlockDev,
  CharDev,
  Fifo,
  Socket
};

// One directory entry as the listing handler describes it.
class ListItem {
 public:
  int64_t size_ = 0;
  std::string data_;
  std::string file_name_;  // no directory part
  bool size_avail_ = true;
  bool modified_avail_ = true;
  DateTime modified_date_ = 0;  // local time
  DateTime modified_date_gmt_ = 0;
  DirItemType item_type_ = DirItemType::File;
  bool dir_error_ = false;
  std::string permission_display_;
};

// The fields the formatter reads beyond the base item; empty or zero means
// "not set" and the formatter falls back on a default.
class ListOutputItem : public ListItem {
 public:
  int32_t link_count_ = 0;
  std::string group_name_;
  std::string owner_name_;
  std::string linked_item_name_;
  int32_t number_blocks_ = 0;
  int32_t inode_ = 0;
  DateTime last_access_date_ = 0;
  DateTime last_access_date_gmt_ = 0;
  DateTime creation_date_ = 0;
  DateTime creation_date_gmt_ = 0;
  std::string unique_id_;
  std::string mlist_permissions_;
  std::string unix_group_permissions_;
  std::string unix_owner_permissions_;
  std::string unix_other_permissions_;
  int32_t unix_inode_ = 0;
  uint32_t win_attribs_ = 0;
  int32_t win_drive_type_ = -1;
  std::string win_drive_label_;
};

// Turns the items of one listing into text lines (no line terminators) in the
// Unix style. Lives for one listing command; raises no errors. Not
// thread-safe. Sorting follows the collation of the process locale (strxfrm).
class ListOutput {
 public:
  // Appends an item with defaults; the reference stays valid while the
  // formatter lives.
  ListOutputItem& Add();
  ListOutputItem& Items(size_t index) { return items_.at(index); }
  size_t Count() const noexcept { return items_.size(); }

  // Long form: an optional "total" line, then one line per selected entry,
  // sorted.
  void LISTOutputDir(std::vector<std::string>& lines) const;
  // Name form (sorted printed names), or the long form with the switch "l".
  void NLISTOutputDir(std::vector<std::string>& lines) const;
  // Fact form: one line per item in insertion order with the facts in `facts`.
  void MLISTOutputDir(std::vector<std::string>& lines, MlsFacts facts) const;

  bool HasSwitch(char letter) const noexcept;
  DateTime GetLocalModTime(const ListOutputItem& item) const;

  // Today's local date-time for the recent-or-old rule; 0 reads the clock.
  void SetNow(DateTime local_now) noexcept { now_ = local_now; }

  std::string switches_;  // some of "l", "a", "T", in that order
  std::string output_;
  bool export_total_line_ = false;
  // Set by the listing handler when the path named entries themselves (a
  // file, or a pattern of names) rather than a directory to list. The long
  // form then has no total line, as for `ls -l file`.
  bool lists_named_entries_ = false;
  // With lists_named_entries_, the name form prints this before each name:
  // the directory part of the path as the client wrote it, so that every
  // line can be handed back as a path from where the client stands.
  std::string named_entries_prefix_;

 private:
  std::vector<const ListOutputItem*> SelectedSorted() const;
  std::string LongLine(const ListOutputItem& item, DateTime now) const;
  std::string FactLine(const ListOutputItem& item, MlsFacts facts) const;

  std::deque<ListOutputItem> items_;
  DateTime now_ = 0;
};

// The part of a name after its last "/" or "\".
std::string_view PrintedName(std::string_view file_name);

// The permission number of the fact UNIX.mode for three permission triples,
// e.g. 0664 for "rw-", "rw-", "r--".
unsigned UnixModeOf(std::string_view owner, std::string_view group, std::string_view other);

// A LIST, NLST or STAT argument split into a leading "-" word of switches and
// the path after the first blank.
struct ListArgument {
  std::string switches_;  // as the client wrote them, "-" included; empty for none
  std::string path_;
};
ListArgument SplitListArgument(std::string_view argument);

// The formatter's switch letters for the client's switch text: "l", "a" and
// "T" where the text holds them (case-sensitive), in that order.
std::string FormatterSwitches(std::string_view client_switches);

}  // namespace quillbox::ftp
