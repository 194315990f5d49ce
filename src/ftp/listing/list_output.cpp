#include "ftp/listing/list_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <time.h>

namespace quillbox::ftp {

namespace {

constexpr int64_t kMillisecondsPerDay = 86400000;
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

TIdDateTime FromTm(const tm& parts, int millisecond) {
  return EncodeDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min, parts.tm_sec, millisecond);
}

std::string PadLeft(std::string_view text, size_t width) {
  std::string result(width > text.size() ? width - text.size() : 0, ' ');
  result += text;
  return result;
}

std::string PadRight(std::string_view text, size_t width) {
  std::string result(text);
  if (result.size() < width) result.append(width - result.size(), ' ');
  return result;
}

bool IsDirectoryType(TIdDirItemType type) {
  return type == ditDirectory || type == ditSymbolicLinkDir;
}
bool IsFileType(TIdDirItemType type) { return type == ditFile || type == ditSymbolicLink; }
bool IsLinkType(TIdDirItemType type) {
  return type == ditSymbolicLink || type == ditSymbolicLinkDir;
}

struct Triples {
  std::string owner, group, other;
};

Triples PermissionsOf(const TIdFTPListOutputItem& item) {
  const bool link = IsLinkType(item.ItemType);
  return {item.UnixOwnerPermissions.empty() ? (link ? "rwx" : "rw-") : item.UnixOwnerPermissions,
          item.UnixGroupPermissions.empty() ? (link ? "rwx" : "rw-") : item.UnixGroupPermissions,
          item.UnixOtherPermissions.empty() ? (link ? "r-x" : "r--") : item.UnixOtherPermissions};
}

std::string OwnerOf(const TIdFTPListOutputItem& item) {
  return item.OwnerName.empty() ? "root" : item.OwnerName;
}
std::string GroupOf(const TIdFTPListOutputItem& item) {
  return item.GroupName.empty() ? OwnerOf(item) : item.GroupName;
}

// The old-or-recent limit: six months before today, same day of the month.
bool IsRecent(const TIdDateTimeParts& date, const TIdDateTimeParts& today) {
  int limit_year = today.Year;
  int limit_month = today.Month - 6;
  if (limit_month < 1) {
    limit_year -= 1;
    limit_month += 12;
  }
  if (date.Year != limit_year) return date.Year > limit_year;
  if (date.Month != limit_month) return date.Month > limit_month;
  return date.Day >= today.Day;
}

std::string Timestamp(TIdDateTime utc) {
  const TIdDateTimeParts p = DecodeDateTime(utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour,
                p.Minute, p.Second);
  std::string result = text;
  if (p.Millisecond != 0) {
    std::snprintf(text, sizeof text, ".%03d", p.Millisecond);
    result += text;
  }
  return result;
}

// A UTC field if set, else the local one converted; 0 when neither is set.
TIdDateTime UTCOf(TIdDateTime gmt, TIdDateTime local) {
  if (gmt != 0) return gmt;
  return local != 0 ? LocalToUTC(local) : 0;
}

// "." before ".."; a name starting with "." before one that does not; the
// locale's collation for the rest.
bool PrintedNameLess(const std::string& a, const std::string& b) {
  const bool a_hidden = !a.empty() && a[0] == '.';
  const bool b_hidden = !b.empty() && b[0] == '.';
  if (a_hidden != b_hidden) return a_hidden;
  if (a_hidden) {
    const bool a_nav = a == "." || a == "..";
    const bool b_nav = b == "." || b == "..";
    if (a_nav && b_nav) return a.size() < b.size();
  }
  return std::strcoll(a.c_str(), b.c_str()) < 0;
}

}  // namespace

TIdDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                           int millisecond) {
  using namespace std::chrono;
  const sys_days days =
      year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  const int64_t seconds = static_cast<int64_t>(days.time_since_epoch().count()) * 86400 +
                          hour * 3600 + minute * 60 + second;
  return seconds * 1000 + millisecond;
}

TIdDateTimeParts DecodeDateTime(TIdDateTime date_time) {
  using namespace std::chrono;
  const int64_t day_number = FloorDiv(date_time, kMillisecondsPerDay);
  int64_t rest = date_time - day_number * kMillisecondsPerDay;
  const year_month_day date{sys_days{days{day_number}}};
  TIdDateTimeParts parts;
  parts.Year = static_cast<int>(date.year());
  parts.Month = static_cast<int>(static_cast<unsigned>(date.month()));
  parts.Day = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.Hour = static_cast<int>(rest / 3600000);
  rest %= 3600000;
  parts.Minute = static_cast<int>(rest / 60000);
  rest %= 60000;
  parts.Second = static_cast<int>(rest / 1000);
  parts.Millisecond = static_cast<int>(rest % 1000);
  return parts;
}

TIdDateTime LocalDateTimeFromUnix(int64_t seconds, int millisecond) {
  const time_t moment = static_cast<time_t>(seconds);
  tm parts{};
  if (localtime_r(&moment, &parts) == nullptr) return seconds * 1000 + millisecond;
  return FromTm(parts, millisecond);
}

TIdDateTime LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return LocalDateTimeFromUnix(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
}

TIdDateTime LocalToUTC(TIdDateTime local) {
  const TIdDateTimeParts p = DecodeDateTime(local);
  tm parts{};
  parts.tm_year = p.Year - 1900;
  parts.tm_mon = p.Month - 1;
  parts.tm_mday = p.Day;
  parts.tm_hour = p.Hour;
  parts.tm_min = p.Minute;
  parts.tm_sec = p.Second;
  parts.tm_isdst = -1;  // let the zone rules decide, daylight saving included
  const time_t moment = mktime(&parts);
  return static_cast<int64_t>(moment) * 1000 + p.Millisecond;
}

TIdDateTime UTCToLocal(TIdDateTime utc) {
  const int64_t seconds = FloorDiv(utc, 1000);
  return LocalDateTimeFromUnix(seconds, static_cast<int>(utc - seconds * 1000));
}

std::string_view PrintedName(std::string_view file_name) {
  const size_t last = file_name.find_last_of("/\\");
  return last == std::string_view::npos ? file_name : file_name.substr(last + 1);
}

unsigned UnixModeOf(std::string_view owner, std::string_view group, std::string_view other) {
  // Each triple takes three positions, right-aligned as in the long form.
  const std::string bits = PadLeft(owner, 3).substr(0, 3) + PadLeft(group, 3).substr(0, 3) +
                           PadLeft(other, 3).substr(0, 3);
  unsigned mode = 0;
  const unsigned read[] = {0400, 040, 04}, write[] = {0200, 020, 02}, exec[] = {0100, 010, 01};
  const unsigned special[] = {04000, 02000, 01000};
  const char lower_special[] = {'s', 's', 't'}, upper_special[] = {'S', 'S', 'T'};
  for (int i = 0; i < 3; ++i) {
    if (bits[i * 3] == 'r') mode |= read[i];
    if (bits[i * 3 + 1] == 'w') mode |= write[i];
    const char x = bits[i * 3 + 2];
    if (x == 'x') mode |= exec[i];
    if (x == lower_special[i]) mode |= exec[i] | special[i];
    if (x == upper_special[i]) mode |= special[i];
  }
  return mode;
}

TIdListArgument SplitListArgument(std::string_view argument) {
  if (argument.empty() || argument.front() != '-') return {"", std::string(argument)};
  const size_t blank = argument.find(' ');
  if (blank == std::string_view::npos) return {std::string(argument), ""};
  return {std::string(argument.substr(0, blank)), std::string(argument.substr(blank + 1))};
}

std::string FormatterSwitches(std::string_view client_switches) {
  std::string letters;
  for (char letter : {'l', 'a', 'T'}) {
    if (client_switches.find(letter) != std::string_view::npos) letters += letter;
  }
  return letters;
}

TIdFTPListOutputItem& TIdFTPListOutput::Add() { return items_.emplace_back(); }

bool TIdFTPListOutput::HasSwitch(char letter) const noexcept {
  return Switches.find(letter) != std::string::npos;
}

TIdDateTime TIdFTPListOutput::GetLocalModTime(const TIdFTPListOutputItem& item) const {
  return item.ModifiedDateGMT == 0 ? item.ModifiedDate : UTCToLocal(item.ModifiedDateGMT);
}

std::vector<const TIdFTPListOutputItem*> TIdFTPListOutput::SelectedSorted() const {
  const bool show_navigation = HasSwitch('a');
  std::vector<std::pair<std::string, const TIdFTPListOutputItem*>> kept;
  // Directories first, then files: ties in the sort keep that order.
  for (bool directories : {true, false}) {
    for (const TIdFTPListOutputItem& item : items_) {
      if (directories ? !IsDirectoryType(item.ItemType) : !IsFileType(item.ItemType)) continue;
      std::string name(PrintedName(item.FileName));
      if ((name == "." || name == "..") && !show_navigation) continue;
      kept.emplace_back(std::move(name), &item);
    }
  }
  // stable_sort stays within bounds even if the locale's collation is not a
  // strict weak order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return PrintedNameLess(a.first, b.first); });
  std::vector<const TIdFTPListOutputItem*> result;
  result.reserve(kept.size());
  for (const auto& entry : kept) result.push_back(entry.second);
  return result;
}

std::string TIdFTPListOutput::LongLine(const TIdFTPListOutputItem& item, TIdDateTime now) const {
  const Triples permissions = PermissionsOf(item);
  const char type = item.ItemType == ditDirectory      ? 'd'
                    : item.ItemType == ditSymbolicLink ? 'l'
                                                       : '-';
  const int64_t size = item.ItemType == ditDirectory ? 512 : item.Size;
  const TIdDateTimeParts modified = DecodeDateTime(GetLocalModTime(item));

  std::string line(1, type);
  line +=
      PadLeft(permissions.owner, 3) + PadLeft(permissions.group, 3) + PadLeft(permissions.other, 3);
  line += ' ' + PadLeft(std::to_string(item.LinkCount == 0 ? 1 : item.LinkCount), 3) + ' ';
  line += PadRight(OwnerOf(item), 8) + ' ' + PadRight(GroupOf(item), 8) + ' ';
  line += PadLeft(std::to_string(size), 8);
  char text[64];
  std::snprintf(text, sizeof text, " %s %02d", kMonthNames[modified.Month - 1], modified.Day);
  line += text;
  if (HasSwitch('T')) {
    std::snprintf(text, sizeof text, " %02d:%02d:%02d %04d", modified.Hour, modified.Minute,
                  modified.Second, modified.Year);
  } else if (IsRecent(modified, DecodeDateTime(now))) {
    std::snprintf(text, sizeof text, " %02d:%02d", modified.Hour, modified.Minute);
  } else {
    std::snprintf(text, sizeof text, "  %04d", modified.Year);
  }
  line += text;
  line += ' ';
  line += PrintedName(item.FileName);
  return line;
}

void TIdFTPListOutput::LISTOutputDir(std::vector<std::string>& lines) const {
  const std::vector<const TIdFTPListOutputItem*> entries = SelectedSorted();
  if (ExportTotalLine) {
    int64_t blocks = 0;
    for (const TIdFTPListOutputItem* item : entries) blocks += item->NumberBlocks;
    lines.push_back("total " + std::to_string(blocks));
  }
  const TIdDateTime now = now_ != 0 ? now_ : LocalNow();
  for (const TIdFTPListOutputItem* item : entries) lines.push_back(LongLine(*item, now));
}

void TIdFTPListOutput::NLISTOutputDir(std::vector<std::string>& lines) const {
  if (HasSwitch('l')) {
    LISTOutputDir(lines);
    return;
  }
  for (const TIdFTPListOutputItem* item : SelectedSorted()) {
    lines.emplace_back(PrintedName(item->FileName));
  }
}

std::string TIdFTPListOutput::FactLine(const TIdFTPListOutputItem& item, TIdMLSDAttrs facts) const {
  if (facts == 0) return item.FileName;
  std::string line;
  const auto add = [&line](std::string_view fact) {
    line += fact;
    line += ';';
  };
  // The type comes first: lftp does not recognise a fact line that begins with
  // a lower-case "size=" and would show an empty directory.
  if (facts & ItemType) {
    switch (item.ItemType) {
      case ditFile:
        add("type=file");
        break;
      case ditDirectory:
        add(item.FileName == ".." ? "type=pdir" : item.FileName == "." ? "type=cdir" : "type=dir");
        break;
      case ditSymbolicLink:
        add("type=OS.unix=slink:" + item.FileName);
        break;
      default:
        break;  // no type of its own to report
    }
  }
  if ((facts & ItemSize) && item.SizeAvail) add("size=" + std::to_string(item.Size));
  if (facts & ItemPerm) add("perm=" + item.MLISTPermissions);
  if ((facts & ItemWin32DT) && item.WinDriveType != -1) {
    add("win32.dt=" + std::to_string(item.WinDriveType));
  }
  if (facts & ItemCreateDate) {
    const TIdDateTime created = UTCOf(item.CreationDateGMT, item.CreationDate);
    if (created != 0) add("create=" + Timestamp(created));
  }
  if ((facts & ItemModDate) && item.ModifiedAvail) {
    const TIdDateTime modified = UTCOf(item.ModifiedDateGMT, item.ModifiedDate);
    if (modified != 0) add("modify=" + Timestamp(modified));
  }
  if (facts & ItemUnixMode) {
    const Triples permissions = PermissionsOf(item);
    char text[16];
    std::snprintf(text, sizeof text, "%04o",
                  UnixModeOf(permissions.owner, permissions.group, permissions.other));
    add(std::string("UNIX.mode=") + text);
  }
  if (facts & ItemUnixOwner) add("UNIX.owner=" + OwnerOf(item));
  if (facts & ItemUnixGroup) add("UNIX.group=" + GroupOf(item));
  if ((facts & ItemUniqueID) && !item.UniqueID.empty()) add("unique=" + item.UniqueID);
  if (facts & ItemLastAccessTime) {
    const TIdDateTime accessed = UTCOf(item.LastAccessDateGMT, item.LastAccessDate);
    if (accessed != 0) add("windows.lastaccesstime=" + Timestamp(accessed));
  }
  if (facts & ItemWinAttribs) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", item.WinAttribs);
    add(std::string("win32.ea=0x") + text);
  }
  if ((facts & ItemWin32DL) && !item.WinDriveLabel.empty()) {
    line += "Win32.dl=" + item.WinDriveLabel;
  }
  return line + ' ' + item.FileName;
}

void TIdFTPListOutput::MLISTOutputDir(std::vector<std::string>& lines, TIdMLSDAttrs facts) const {
  for (const TIdFTPListOutputItem& item : items_) lines.push_back(FactLine(item, facts));
}

}  // namespace quillbox::ftp
