#include "ftp/listing/list_output.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <time.h>

namespace quillbox::ftp {

namespace {

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The handler states no owner, group, permissions or link count: every line
// shows these, a link the permissions a link has on Linux.
constexpr std::string_view kPermissions = "rw-rw-r--";
constexpr std::string_view kLinkPermissions = "rwxrwxr-x";
constexpr std::string_view kOwner = "root";

// A calendar date and time of day, on whichever clock the caller read.
struct ClockParts {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

ClockParts UTCParts(FileTime moment) {
  using namespace std::chrono;
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{moment - day};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count()),
          static_cast<int>(time.subseconds().count())};
}

// The local wall clock at `moment`, in the process's time zone (TZ included,
// daylight saving too). Milliseconds are left out: the long form shows none.
ClockParts LocalParts(FileTime moment) {
  const time_t seconds = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(moment).time_since_epoch().count());
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return UTCParts(moment);
  return {parts.tm_year + 1900,
          parts.tm_mon + 1,
          parts.tm_mday,
          parts.tm_hour,
          parts.tm_min,
          parts.tm_sec,
          0};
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

// The old-or-recent limit: six months before today, same day of the month.
// Anything later than now counts as old too and shows its year, as `ls` does:
// a clock or a copy may well date a file years ahead, and a time alone would
// let a client read it as this year.
bool IsRecent(FileTime modified, const ClockParts& date, FileTime now, const ClockParts& today) {
  if (modified > now) return false;
  int limit_year = today.year;
  int limit_month = today.month - 6;
  if (limit_month < 1) {
    limit_year -= 1;
    limit_month += 12;
  }
  if (date.year != limit_year) return date.year > limit_year;
  if (date.month != limit_month) return date.month > limit_month;
  return date.day >= today.day;
}

std::string Timestamp(FileTime moment) {
  const ClockParts p = UTCParts(moment);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  std::string result = text;
  if (p.millisecond != 0) {
    std::snprintf(text, sizeof text, ".%03d", p.millisecond);
    result += text;
  }
  return result;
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

std::string LongLine(const ListOutputItem& item, bool with_seconds, FileTime now,
                     const ClockParts& today) {
  const char type = item.item_type_ == DirItemType::Directory      ? 'd'
                    : item.item_type_ == DirItemType::SymbolicLink ? 'l'
                                                                   : '-';
  const int64_t size = item.item_type_ == DirItemType::Directory ? 512 : item.size_;
  const ClockParts modified = LocalParts(item.modified_);
  const std::string_view name = PrintedName(item.file_name_);

  std::string line;
  line.reserve(64 + name.size());
  line += type;
  line += IsLinkType(item.item_type_) ? kLinkPermissions : kPermissions;
  line += "   1 ";
  AppendPadRight(line, kOwner, 8);
  line += ' ';
  AppendPadRight(line, kOwner, 8);
  line += ' ';
  AppendNumber(line, size, 8, ' ');
  line += ' ';
  line += kMonthNames[modified.month - 1];
  line += ' ';
  AppendNumber(line, modified.day, 2, '0');
  if (with_seconds) {
    line += ' ';
    AppendNumber(line, modified.hour, 2, '0');
    line += ':';
    AppendNumber(line, modified.minute, 2, '0');
    line += ':';
    AppendNumber(line, modified.second, 2, '0');
    line += ' ';
    AppendNumber(line, modified.year, 4, '0');
  } else if (IsRecent(item.modified_, modified, now, today)) {
    line += ' ';
    AppendNumber(line, modified.hour, 2, '0');
    line += ':';
    AppendNumber(line, modified.minute, 2, '0');
  } else {
    line += "  ";
    AppendNumber(line, modified.year, 4, '0');
  }
  line += ' ';
  line += name;
  return line;
}

std::string FactLine(const ListOutputItem& item, MlsFacts facts) {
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
  if (facts & MlsFact::Size) add("size=" + std::to_string(item.size_));
  // Clients asked for it have always had the fact, with no value: the
  // handler states no permissions.
  if (facts & MlsFact::Perm) add("perm=");
  if (facts & MlsFact::ModDate) add("modify=" + Timestamp(item.modified_));
  if (facts & MlsFact::UnixMode) {
    const std::string_view bits = IsLinkType(item.item_type_) ? kLinkPermissions : kPermissions;
    char text[16];
    std::snprintf(text, sizeof text, "%04o",
                  UnixModeOf(bits.substr(0, 3), bits.substr(3, 3), bits.substr(6, 3)));
    add(std::string("UNIX.mode=") + text);
  }
  if (facts & MlsFact::UnixOwner) add("UNIX.owner=" + std::string(kOwner));
  if (facts & MlsFact::UnixGroup) add("UNIX.group=" + std::string(kOwner));
  if (facts & MlsFact::WinAttribs) add("win32.ea=0x00000000");
  // The facts creation time, access time, unique id and the drive's type and
  // label are accepted by OPTS MLST but the handler knows none of them, so
  // they never appear.
  return line + ' ' + item.file_name_;
}

}  // namespace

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

void ListOutput::LISTOutputDir(std::vector<std::string>& lines) const {
  const std::vector<const ListOutputItem*> entries = SelectedSorted();
  // The handler gives no block counts, so the total is always 0.
  if (export_total_line_ && !lists_named_entries_) lines.emplace_back("total 0");
  const FileTime now =
      now_ ? *now_
           : std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const ClockParts today = LocalParts(now);
  const bool with_seconds = HasSwitch('T');
  lines.reserve(lines.size() + entries.size());
  for (const ListOutputItem* item : entries) {
    lines.push_back(LongLine(*item, with_seconds, now, today));
  }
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

void ListOutput::MLISTOutputDir(std::vector<std::string>& lines, MlsFacts facts) const {
  for (const ListOutputItem& item : items_) lines.push_back(FactLine(item, facts));
}

}  // namespace quillbox::ftp
