#include "ftp/listing/list_output.h"

#include <algorithm>
#include <charconv>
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

DateTime FromTm(const tm& parts, int millisecond) {
  return EncodeDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min, parts.tm_sec, millisecond);
}

std::string PadLeft(std::string_view text, size_t width) {
  std::string result(width > text.size() ? width - text.size() : 0, ' ');
  result += text;
  return result;
}

// The padding helpers below write into the line being built: a long listing
// makes one string per line, not one per field.
void AppendPadLeft(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

void AppendPadRight(std::string& out, std::string_view text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// `value` in decimal, right-aligned in `width` with `fill`, as printf's "%*d"
// (blank fill) or "%0*d" (zero fill) writes it.
void AppendNumber(std::string& out, int64_t value, size_t width, char fill) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  std::string_view text(digits, static_cast<size_t>(end.ptr - digits));
  if (fill == '0' && value < 0) {
    // The sign goes before the zeros.
    out += '-';
    text.remove_prefix(1);
    width = width > 0 ? width - 1 : 0;
  }
  AppendPadLeft(out, text, width);
  if (fill != ' ' && text.size() < width) {
    std::fill_n(out.end() - static_cast<std::ptrdiff_t>(width), width - text.size(), fill);
  }
}

bool IsDirectoryType(DirItemType type) {
  return type == DirItemType::Directory || type == DirItemType::SymbolicLinkDir;
}
bool IsFileType(DirItemType type) {
  return type == DirItemType::File || type == DirItemType::SymbolicLink;
}
bool IsLinkType(DirItemType type) {
  return type == DirItemType::SymbolicLink || type == DirItemType::SymbolicLinkDir;
}

// Views into the item or into literals: valid while the item lives.
struct Triples {
  std::string_view owner, group, other;
};

Triples PermissionsOf(const ListOutputItem& item) {
  const bool link = IsLinkType(item.item_type_);
  const auto or_default = [](const std::string& given, std::string_view fallback) {
    return given.empty() ? fallback : std::string_view(given);
  };
  return {or_default(item.unix_owner_permissions_, link ? "rwx" : "rw-"),
          or_default(item.unix_group_permissions_, link ? "rwx" : "rw-"),
          or_default(item.unix_other_permissions_, link ? "r-x" : "r--")};
}

std::string_view OwnerOf(const ListOutputItem& item) {
  return item.owner_name_.empty() ? std::string_view("root") : std::string_view(item.owner_name_);
}
std::string_view GroupOf(const ListOutputItem& item) {
  return item.group_name_.empty() ? OwnerOf(item) : std::string_view(item.group_name_);
}

// The old-or-recent limit: six months before today, same day of the month.
// Anything later than now counts as old too and shows its year, as `ls` does:
// a clock or a copy may well date a file years ahead, and a time alone would
// let a client read it as this year.
bool IsRecent(DateTime modified, DateTime now) {
  if (modified > now) return false;
  const DateTimeParts date = DecodeDateTime(modified);
  const DateTimeParts today = DecodeDateTime(now);
  int limit_year = today.year_;
  int limit_month = today.month_ - 6;
  if (limit_month < 1) {
    limit_year -= 1;
    limit_month += 12;
  }
  if (date.year_ != limit_year) return date.year_ > limit_year;
  if (date.month_ != limit_month) return date.month_ > limit_month;
  return date.day_ >= today.day_;
}

std::string Timestamp(DateTime utc) {
  const DateTimeParts p = DecodeDateTime(utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", p.year_, p.month_, p.day_, p.hour_,
                p.minute_, p.second_);
  std::string result = text;
  if (p.millisecond_ != 0) {
    std::snprintf(text, sizeof text, ".%03d", p.millisecond_);
    result += text;
  }
  return result;
}

// A UTC field if set, else the local one converted; 0 when neither is set.
DateTime UTCOf(DateTime gmt, DateTime local) {
  if (gmt != 0) return gmt;
  return local != 0 ? LocalToUTC(local) : 0;
}

// One name to sort, with its collation key: an offset into a buffer of
// NUL-terminated strxfrm keys, which compare with strcmp as the names do with
// strcoll. Each key is made once per name, not at every comparison.
struct SortEntry {
  std::string_view name;
  size_t key;
  const ListOutputItem* item;
};

// Appends the collation key of `name`, which a NUL must follow (as it follows
// a PrintedName of a string), to `keys` with its NUL; returns its offset.
size_t AppendCollationKey(std::string& keys, std::string_view name) {
  const size_t offset = keys.size();
  // Enough for most keys at the first try; a longer one says how long it is.
  size_t room = name.size() * 8 + 16;
  for (;;) {
    keys.resize(offset + room);
    const size_t length = std::strxfrm(keys.data() + offset, name.data(), room);
    if (length < room) {
      keys.resize(offset + length + 1);
      return offset;
    }
    room = length + 1;
  }
}

// "." before ".."; a name starting with "." before one that does not; the
// locale's collation for the rest.
bool PrintedNameLess(const SortEntry& a, const SortEntry& b, const std::string& keys) {
  const bool a_hidden = !a.name.empty() && a.name[0] == '.';
  const bool b_hidden = !b.name.empty() && b.name[0] == '.';
  if (a_hidden != b_hidden) return a_hidden;
  if (a_hidden) {
    const bool a_nav = a.name == "." || a.name == "..";
    const bool b_nav = b.name == "." || b.name == "..";
    if (a_nav && b_nav) return a.name.size() < b.name.size();
  }
  return std::strcmp(keys.data() + a.key, keys.data() + b.key) < 0;
}

}  // namespace

DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  using namespace std::chrono;
  const sys_days days =
      year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  const int64_t seconds = static_cast<int64_t>(days.time_since_epoch().count()) * 86400 +
                          hour * 3600 + minute * 60 + second;
  return seconds * 1000 + millisecond;
}

DateTimeParts DecodeDateTime(DateTime date_time) {
  using namespace std::chrono;
  const int64_t day_number = FloorDiv(date_time, kMillisecondsPerDay);
  int64_t rest = date_time - day_number * kMillisecondsPerDay;
  const year_month_day date{sys_days{days{day_number}}};
  DateTimeParts parts;
  parts.year_ = static_cast<int>(date.year());
  parts.month_ = static_cast<int>(static_cast<unsigned>(date.month()));
  parts.day_ = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.hour_ = static_cast<int>(rest / 3600000);
  rest %= 3600000;
  parts.minute_ = static_cast<int>(rest / 60000);
  rest %= 60000;
  parts.second_ = static_cast<int>(rest / 1000);
  parts.millisecond_ = static_cast<int>(rest % 1000);
  return parts;
}

DateTime LocalDateTimeFromUnix(int64_t seconds, int millisecond) {
  const time_t moment = static_cast<time_t>(seconds);
  tm parts{};
  if (localtime_r(&moment, &parts) == nullptr) return seconds * 1000 + millisecond;
  return FromTm(parts, millisecond);
}

DateTime LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return LocalDateTimeFromUnix(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
}

DateTime LocalToUTC(DateTime local) {
  const DateTimeParts p = DecodeDateTime(local);
  tm parts{};
  parts.tm_year = p.year_ - 1900;
  parts.tm_mon = p.month_ - 1;
  parts.tm_mday = p.day_;
  parts.tm_hour = p.hour_;
  parts.tm_min = p.minute_;
  parts.tm_sec = p.second_;
  parts.tm_isdst = -1;  // let the zone rules decide, daylight saving included
  const time_t moment = mktime(&parts);
  return static_cast<int64_t>(moment) * 1000 + p.millisecond_;
}

DateTime UTCToLocal(DateTime utc) {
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

ListArgument SplitListArgument(std::string_view argument) {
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

ListOutputItem& ListOutput::Add() { return items_.emplace_back(); }

bool ListOutput::HasSwitch(char letter) const noexcept {
  return switches_.find(letter) != std::string::npos;
}

DateTime ListOutput::GetLocalModTime(const ListOutputItem& item) const {
  return item.modified_date_gmt_ == 0 ? item.modified_date_ : UTCToLocal(item.modified_date_gmt_);
}

std::vector<const ListOutputItem*> ListOutput::SelectedSorted() const {
  const bool show_navigation = HasSwitch('a');
  // The names are views of the items' own names: a suffix of a std::string
  // ends at its NUL, which strxfrm needs.
  std::vector<SortEntry> kept;
  kept.reserve(items_.size());
  std::string keys;
  // Directories first, then files: ties in the sort keep that order.
  for (bool directories : {true, false}) {
    for (const ListOutputItem& item : items_) {
      if (directories ? !IsDirectoryType(item.item_type_) : !IsFileType(item.item_type_)) continue;
      const std::string_view name = PrintedName(item.file_name_);
      if ((name == "." || name == "..") && !show_navigation) continue;
      kept.push_back({name, AppendCollationKey(keys, name), &item});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [&keys](const SortEntry& a, const SortEntry& b) {
    return PrintedNameLess(a, b, keys);
  });
  std::vector<const ListOutputItem*> result;
  result.reserve(kept.size());
  for (const SortEntry& entry : kept) result.push_back(entry.item);
  return result;
}

std::string ListOutput::LongLine(const ListOutputItem& item, DateTime now) const {
  const Triples permissions = PermissionsOf(item);
  const char type = item.item_type_ == DirItemType::Directory      ? 'd'
                    : item.item_type_ == DirItemType::SymbolicLink ? 'l'
                                                                   : '-';
  const int64_t size = item.item_type_ == DirItemType::Directory ? 512 : item.size_;
  const DateTime local_modified = GetLocalModTime(item);
  const DateTimeParts modified = DecodeDateTime(local_modified);
  const std::string_view name = PrintedName(item.file_name_);

  std::string line;
  line.reserve(64 + name.size());
  line += type;
  AppendPadLeft(line, permissions.owner, 3);
  AppendPadLeft(line, permissions.group, 3);
  AppendPadLeft(line, permissions.other, 3);
  line += ' ';
  AppendNumber(line, item.link_count_ == 0 ? 1 : item.link_count_, 3, ' ');
  line += ' ';
  AppendPadRight(line, OwnerOf(item), 8);
  line += ' ';
  AppendPadRight(line, GroupOf(item), 8);
  line += ' ';
  AppendNumber(line, size, 8, ' ');
  line += ' ';
  line += kMonthNames[modified.month_ - 1];
  line += ' ';
  AppendNumber(line, modified.day_, 2, '0');
  if (HasSwitch('T')) {
    line += ' ';
    AppendNumber(line, modified.hour_, 2, '0');
    line += ':';
    AppendNumber(line, modified.minute_, 2, '0');
    line += ':';
    AppendNumber(line, modified.second_, 2, '0');
    line += ' ';
    AppendNumber(line, modified.year_, 4, '0');
  } else if (IsRecent(local_modified, now)) {
    line += ' ';
    AppendNumber(line, modified.hour_, 2, '0');
    line += ':';
    AppendNumber(line, modified.minute_, 2, '0');
  } else {
    line += "  ";
    AppendNumber(line, modified.year_, 4, '0');
  }
  line += ' ';
  line += name;
  return line;
}

void ListOutput::LISTOutputDir(std::vector<std::string>& lines) const {
  const std::vector<const ListOutputItem*> entries = SelectedSorted();
  if (export_total_line_ && !lists_named_entries_) {
    int64_t blocks = 0;
    for (const ListOutputItem* item : entries) blocks += item->number_blocks_;
    lines.push_back("total " + std::to_string(blocks));
  }
  const DateTime now = now_ != 0 ? now_ : LocalNow();
  lines.reserve(lines.size() + entries.size());
  for (const ListOutputItem* item : entries) lines.push_back(LongLine(*item, now));
}

void ListOutput::NLISTOutputDir(std::vector<std::string>& lines) const {
  if (HasSwitch('l')) {
    LISTOutputDir(lines);
    return;
  }
  const std::string_view prefix = lists_named_entries_ ? named_entries_prefix_ : std::string_view();
  const std::vector<const ListOutputItem*> entries = SelectedSorted();
  lines.reserve(lines.size() + entries.size());
  for (const ListOutputItem* item : entries) {
    std::string& line = lines.emplace_back(prefix);
    line += PrintedName(item->file_name_);
  }
}

std::string ListOutput::FactLine(const ListOutputItem& item, MlsFacts facts) const {
  if (facts.Empty()) return item.file_name_;
  std::string line;
  const auto add = [&line](std::string_view fact) {
    line += fact;
    line += ';';
  };
  // The type comes first: lftp does not recognise a fact line that begins with
  // a lower-case "size=" and would show an empty directory.
  if (facts & MlsFact::Type) {
    switch (item.item_type_) {
      case DirItemType::File:
        add("type=file");
        break;
      case DirItemType::Directory:
        add(item.file_name_ == ".."  ? "type=pdir"
            : item.file_name_ == "." ? "type=cdir"
                                     : "type=dir");
        break;
      case DirItemType::SymbolicLink:
        add("type=OS.unix=slink:" + item.file_name_);
        break;
      default:
        break;  // no type of its own to report
    }
  }
  if ((facts & MlsFact::Size) && item.size_avail_) add("size=" + std::to_string(item.size_));
  if (facts & MlsFact::Perm) add("perm=" + item.mlist_permissions_);
  if ((facts & MlsFact::Win32DT) && item.win_drive_type_ != -1) {
    add("win32.dt=" + std::to_string(item.win_drive_type_));
  }
  if (facts & MlsFact::CreateDate) {
    const DateTime created = UTCOf(item.creation_date_gmt_, item.creation_date_);
    if (created != 0) add("create=" + Timestamp(created));
  }
  if ((facts & MlsFact::ModDate) && item.modified_avail_) {
    const DateTime modified = UTCOf(item.modified_date_gmt_, item.modified_date_);
    if (modified != 0) add("modify=" + Timestamp(modified));
  }
  if (facts & MlsFact::UnixMode) {
    const Triples permissions = PermissionsOf(item);
    char text[16];
    std::snprintf(text, sizeof text, "%04o",
                  UnixModeOf(permissions.owner, permissions.group, permissions.other));
    add(std::string("UNIX.mode=") + text);
  }
  if (facts & MlsFact::UnixOwner) add("UNIX.owner=" + std::string(OwnerOf(item)));
  if (facts & MlsFact::UnixGroup) add("UNIX.group=" + std::string(GroupOf(item)));
  if ((facts & MlsFact::UniqueID) && !item.unique_id_.empty()) add("unique=" + item.unique_id_);
  if (facts & MlsFact::LastAccessTime) {
    const DateTime accessed = UTCOf(item.last_access_date_gmt_, item.last_access_date_);
    if (accessed != 0) add("windows.lastaccesstime=" + Timestamp(accessed));
  }
  if (facts & MlsFact::WinAttribs) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", item.win_attribs_);
    add(std::string("win32.ea=0x") + text);
  }
  if ((facts & MlsFact::Win32DL) && !item.win_drive_label_.empty()) {
    line += "Win32.dl=" + item.win_drive_label_;
  }
  return line + ' ' + item.file_name_;
}

void ListOutput::MLISTOutputDir(std::vector<std::string>& lines, MlsFacts facts) const {
  for (const ListOutputItem& item : items_) lines.push_back(FactLine(item, facts));
}

}  // namespace quillbox::ftp
