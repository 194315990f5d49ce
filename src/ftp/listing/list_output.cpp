#include "ftp/listing/list_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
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

void AppendTimestamp(std::string& out, FileTime moment) {
  const ClockParts p = UTCParts(moment);
  AppendNumber(out, p.year, 4, '0');
  AppendNumber(out, p.month, 2, '0');
  AppendNumber(out, p.day, 2, '0');
  AppendNumber(out, p.hour, 2, '0');
  AppendNumber(out, p.minute, 2, '0');
  AppendNumber(out, p.second, 2, '0');
  if (p.millisecond != 0) {
    out += '.';
    AppendNumber(out, p.millisecond, 3, '0');
  }
}

// Blocks of names: big enough that a million entries take few allocations,
// small enough that a short listing wastes little.
constexpr size_t kStoreBlockSize = 64 * 1024;

// Room for `size` bytes in a store of blocks that never move.
char* StoreRoom(std::vector<std::unique_ptr<char[]>>& blocks, size_t& used, size_t& block_size,
                size_t size) {
  if (blocks.empty() || used + size > block_size) {
    block_size = std::max(kStoreBlockSize, size);
    blocks.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    used = 0;
  }
  char* room = blocks.back().get() + used;
  used += size;
  return room;
}

// Whether the locale orders names as strcmp does, so that they need no
// collation keys: "C" and "POSIX" by definition, and glibc's C.UTF-8, which
// sorts by code point, the order of the UTF-8 bytes.
bool CollatesByteByByte() {
  const char* name = std::setlocale(LC_COLLATE, nullptr);
  if (name == nullptr) return true;
  const std::string_view collate = name;
  return collate == "C" || collate == "POSIX" || collate.starts_with("C.");
}

bool IsNavigation(std::string_view name) { return name == "." || name == ".."; }

void AppendLongLine(std::string& out, const ListOutputItem& item, bool with_seconds, FileTime now,
                    const ClockParts& today) {
  const char type = item.item_type_ == DirItemType::Directory      ? 'd'
                    : item.item_type_ == DirItemType::SymbolicLink ? 'l'
                                                                   : '-';
  const int64_t size = item.item_type_ == DirItemType::Directory ? 512 : item.size_;
  const ClockParts modified = LocalParts(item.modified_);
  out += type;
  out += IsLinkType(item.item_type_) ? kLinkPermissions : kPermissions;
  out += "   1 ";
  AppendPadRight(out, kOwner, 8);
  out += ' ';
  AppendPadRight(out, kOwner, 8);
  out += ' ';
  AppendNumber(out, size, 8, ' ');
  out += ' ';
  out += kMonthNames[modified.month - 1];
  out += ' ';
  AppendNumber(out, modified.day, 2, '0');
  if (with_seconds) {
    out += ' ';
    AppendNumber(out, modified.hour, 2, '0');
    out += ':';
    AppendNumber(out, modified.minute, 2, '0');
    out += ':';
    AppendNumber(out, modified.second, 2, '0');
    out += ' ';
    AppendNumber(out, modified.year, 4, '0');
  } else if (IsRecent(item.modified_, modified, now, today)) {
    out += ' ';
    AppendNumber(out, modified.hour, 2, '0');
    out += ':';
    AppendNumber(out, modified.minute, 2, '0');
  } else {
    out += "  ";
    AppendNumber(out, modified.year, 4, '0');
  }
  out += ' ';
  out += PrintedName(item.FileName());
}

void AppendUnixMode(std::string& out, std::string_view bits) {
  const unsigned mode = UnixModeOf(bits.substr(0, 3), bits.substr(3, 3), bits.substr(6, 3));
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  out += text;
}

void AppendFactLine(std::string& out, const ListOutputItem& item, MlsFacts facts) {
  const std::string_view name = item.FileName();
  if (facts.Empty()) {
    out += name;
    return;
  }
  // The type comes first: lftp does not recognise a fact line that begins with
  // a lower-case "size=" and would show an empty directory.
  if (facts & MlsFact::Type) {
    switch (item.item_type_) {
      case DirItemType::File:
        out += "type=file;";
        break;
      case DirItemType::Directory:
        out += name == ".." ? "type=pdir;" : name == "." ? "type=cdir;" : "type=dir;";
        break;
      case DirItemType::SymbolicLink:
        out += "type=OS.unix=slink:";
        out += name;
        out += ';';
        break;
      default:
        break;  // no type of its own to report
    }
  }
  if (facts & MlsFact::Size) {
    out += "size=";
    AppendNumber(out, item.size_, 0, ' ');
    out += ';';
  }
  // Clients asked for it have always had the fact, with no value: the
  // handler states no permissions.
  if (facts & MlsFact::Perm) out += "perm=;";
  if (facts & MlsFact::ModDate) {
    out += "modify=";
    AppendTimestamp(out, item.modified_);
    out += ';';
  }
  if (facts & MlsFact::UnixMode) {
    out += "UNIX.mode=";
    AppendUnixMode(out, IsLinkType(item.item_type_) ? kLinkPermissions : kPermissions);
    out += ';';
  }
  if (facts & MlsFact::UnixOwner) {
    out += "UNIX.owner=";
    out += kOwner;
    out += ';';
  }
  if (facts & MlsFact::UnixGroup) {
    out += "UNIX.group=";
    out += kOwner;
    out += ';';
  }
  if (facts & MlsFact::WinAttribs) out += "win32.ea=0x00000000;";
  // The facts creation time, access time, unique id and the drive's type and
  // label are accepted by OPTS MLST but the handler knows none of them, so
  // they never appear.
  out += ' ';
  out += name;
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

const char* ListOutput::StoreName(std::string_view name) {
  char* room = StoreRoom(name_blocks_, block_used_, block_size_, name.size() + 1);
  std::memcpy(room, name.data(), name.size());
  room[name.size()] = '\0';
  return room;
}

void ListOutput::Add(DirItemType type, std::string_view name, int64_t size, FileTime modified) {
  items_.push_back({StoreName(name), static_cast<uint32_t>(name.size()), type, size, modified});
}

bool ListOutput::HasSwitch(char letter) const noexcept {
  return switches_.find(letter) != std::string::npos;
}

FileTime ListOutput::Now() const {
  return now_ ? *now_
              : std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

namespace {

void DrainLines(LineSource& source, std::vector<std::string>& lines) {
  std::string line;
  while (source.AppendNext(line)) {
    lines.push_back(std::move(line));
    line.clear();
  }
}

}  // namespace

void ListOutput::LISTOutputDir(std::vector<std::string>& lines) const {
  ListLines source(*this, ListForm::Long);
  DrainLines(source, lines);
}

void ListOutput::NLISTOutputDir(std::vector<std::string>& lines) const {
  ListLines source(*this, ListForm::Names);
  DrainLines(source, lines);
}

void ListOutput::MLISTOutputDir(std::vector<std::string>& lines, MlsFacts facts) const {
  ListLines source(*this, ListForm::Facts, facts);
  DrainLines(source, lines);
}

namespace {

// What the sorted forms compare besides the names, kept with each entry as it
// is sorted.
struct SortTraits {
  uint32_t index;      // the entry's place in the listing
  bool hidden;         // its printed name starts with "."
  uint8_t navigation;  // 1 for ".", 2 for "..", 0 for any other name
  bool directory;
};

// An entry sorted where the locale orders names as their bytes do.
struct ByteSortEntry {
  const char* name;  // the printed name, NUL-terminated
  SortTraits traits;
};

// An entry sorted by collation key. A whole strxfrm key is many times the
// name (all four levels of the collation: some 160 bytes for a 23-byte name
// in it_IT.UTF-8), and a million of them outgrow everything else a listing
// holds, so each entry carries a window of its key only: 40 bytes, from the
// key's start at first, in big-endian words so that comparing the words
// compares the bytes, zeros past the key's end. Two windows that differ order
// their entries as the whole keys do; entries whose windows are equal and run
// on past them are sorted again among themselves by the key's next 40 bytes.
constexpr size_t kKeyWords = 5;
constexpr size_t kKeyBytes = kKeyWords * sizeof(uint64_t);

struct KeySortEntry {
  std::array<uint64_t, kKeyWords> key;
  SortTraits traits;

  // Whether the key may go on past the window. Keys hold no NUL, so a window
  // ending in zero holds the rest of its key; one filled to its last byte
  // takes a look at the next.
  bool KeyGoesOn() const noexcept { return (key.back() & 0xff) != 0; }
};

// "." before ".."; a name starting with "." before one that does not; the
// locale's collation for the rest (`compare_names`, a strcmp-like result);
// then directories before files, then the order added, which makes the order
// total and so the same as a stable sort.
template <typename Entry, typename CompareNames>
bool SortsBefore(const Entry& a, const Entry& b, CompareNames compare_names) {
  const SortTraits& x = a.traits;
  const SortTraits& y = b.traits;
  if (x.hidden != y.hidden) return x.hidden;
  if (x.navigation != 0 && y.navigation != 0) {
    if (x.navigation != y.navigation) return x.navigation < y.navigation;
  } else if (const int order = compare_names(a, b); order != 0) {
    return order < 0;
  }
  if (x.directory != y.directory) return x.directory;
  return x.index < y.index;
}

int CompareKeyWindows(const KeySortEntry& a, const KeySortEntry& b) {
  for (size_t i = 0; i < kKeyWords; ++i) {
    if (a.key[i] != b.key[i]) return a.key[i] < b.key[i] ? -1 : 1;
  }
  return 0;
}

// The directories and files a sorted form shows, each as `make` turns its
// printed name and traits into an entry to sort.
template <typename Entry, typename Make>
std::vector<Entry> SelectEntries(const ListOutput& listing, bool show_navigation, Make make) {
  std::vector<Entry> entries;
  entries.reserve(listing.Count());
  for (uint32_t i = 0; i < listing.Count(); ++i) {
    const ListOutputItem& item = listing.Items(i);
    const bool directory = IsDirectoryType(item.item_type_);
    if (!directory && !IsFileType(item.item_type_)) continue;
    const std::string_view name = PrintedName(item.FileName());
    const bool navigation = IsNavigation(name);
    if (navigation && !show_navigation) continue;
    const SortTraits traits{i, !name.empty() && name[0] == '.',
                            static_cast<uint8_t>(navigation ? name.size() : 0), directory};
    entries.push_back(make(name, traits));
  }
  return entries;
}

template <typename Entry>
std::vector<uint32_t> PlacesOf(const std::vector<Entry>& entries) {
  std::vector<uint32_t> places;
  places.reserve(entries.size());
  for (const Entry& entry : entries) places.push_back(entry.traits.index);
  return places;
}

std::vector<uint32_t> SortByBytes(const ListOutput& listing, bool show_navigation) {
  std::vector<ByteSortEntry> entries = SelectEntries<ByteSortEntry>(
      listing, show_navigation, [](std::string_view name, const SortTraits& traits) {
        // A printed name ends where the stored name does, at its NUL.
        return ByteSortEntry{name.data(), traits};
      });
  std::sort(entries.begin(), entries.end(), [](const ByteSortEntry& a, const ByteSortEntry& b) {
    return SortsBefore(a, b, [](const ByteSortEntry& x, const ByteSortEntry& y) {
      return std::strcmp(x.name, y.name);
    });
  });
  return PlacesOf(entries);
}

// Makes the collation keys of names, one at a time, in a buffer kept for the
// next.
class KeyMaker {
 public:
  // Makes the key of `name` and puts its bytes from `offset` on, as far as a
  // window holds them, in `entry`.
  void FillWindow(const char* name, size_t offset, KeySortEntry& entry) {
    length_ = Transform(name);
    const size_t from = std::min(offset, length_);
    unsigned char window[kKeyBytes] = {};
    std::memcpy(window, key_.data() + from, std::min(kKeyBytes, length_ - from));
    for (size_t i = 0; i < kKeyWords; ++i) {
      uint64_t word = 0;
      for (size_t j = 0; j < sizeof word; ++j) word = word << 8 | window[i * sizeof word + j];
      entry.key[i] = word;
    }
  }

  std::string_view LastKey() const noexcept { return {key_.data(), length_}; }

  // How many leading bytes the key made last has in common with `other`.
  size_t SharedWith(std::string_view other) const noexcept {
    const std::string_view key = LastKey();
    const size_t limit = std::min(key.size(), other.size());
    return static_cast<size_t>(
        std::mismatch(key.begin(), key.begin() + limit, other.begin()).first - key.begin());
  }

 private:
  size_t Transform(const char* name) {
    for (;;) {
      const size_t length = std::strxfrm(key_.data(), name, key_.size());
      if (length < key_.size()) return length;
      key_.resize(length + 1);
    }
  }

  std::vector<char> key_ = std::vector<char>(512);
  size_t length_ = 0;
};

std::vector<uint32_t> SortByKeys(const ListOutput& listing, bool show_navigation) {
  KeyMaker keys;
  std::vector<KeySortEntry> entries = SelectEntries<KeySortEntry>(
      listing, show_navigation, [&keys](std::string_view name, const SortTraits& traits) {
        KeySortEntry entry{{}, traits};
        keys.FillWindow(name.data(), 0, entry);
        return entry;
      });
  const auto before = [](const KeySortEntry& a, const KeySortEntry& b) {
    return SortsBefore(a, b, CompareKeyWindows);
  };
  std::sort(entries.begin(), entries.end(), before);
  // Runs of entries whose windows tie while their keys go on are in the
  // order added so far; each is sorted again by its keys' next window, and
  // so on until every tie is settled by whole keys.
  struct Run {
    size_t begin, end, offset;
  };
  const auto same_window = [](const KeySortEntry& a, const KeySortEntry& b) {
    return a.traits.hidden == b.traits.hidden && a.KeyGoesOn() && a.key == b.key;
  };
  const auto push_runs = [&entries, &same_window](std::vector<Run>& runs, size_t begin, size_t end,
                                                  size_t offset) {
    for (size_t first = begin; first < end;) {
      size_t last = first + 1;
      while (last < end && same_window(entries[first], entries[last])) ++last;
      if (last - first > 1) runs.push_back({first, last, offset});
      first = last;
    }
  };
  const auto fill_windows = [&](const Run& run, size_t offset) {
    // The keys of a run share their first `offset` bytes at least; how many
    // more they share is measured against the run's first key.
    std::string first_key;
    size_t shared = 0;
    for (size_t i = run.begin; i < run.end; ++i) {
      KeySortEntry& entry = entries[i];
      keys.FillWindow(PrintedName(listing.Items(entry.traits.index).FileName()).data(), offset,
                      entry);
      if (i == run.begin) {
        first_key = keys.LastKey();
        shared = first_key.size();
      } else {
        shared = std::min(shared, keys.SharedWith(first_key));
      }
    }
    return shared;
  };
  std::vector<Run> runs;
  push_runs(runs, 0, entries.size(), kKeyBytes);
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    size_t offset = run.offset;
    const size_t shared = fill_windows(run, offset);
    if (shared >= offset + kKeyBytes) {
      // The windows all came out the same: long names with a long start in
      // common would take a pass per window. One pass more goes straight to
      // where their keys part.
      offset = shared;
      fill_windows(run, offset);
    }
    const auto from = entries.begin() + static_cast<std::ptrdiff_t>(run.begin);
    std::sort(from, from + static_cast<std::ptrdiff_t>(run.end - run.begin), before);
    push_runs(runs, run.begin, run.end, offset + kKeyBytes);
  }
  return PlacesOf(entries);
}

}  // namespace

ListLines::ListLines(const ListOutput& listing, ListForm form, MlsFacts facts)
    : listing_(listing), form_(form), facts_(facts) {
  if (form_ == ListForm::Names && listing.HasSwitch('l')) form_ = ListForm::Long;
  if (form_ == ListForm::Facts) return;  // in the order added: nothing to sort
  if (form_ == ListForm::Long) {
    // The handler gives no block counts, so the total is always 0.
    total_pending_ = listing.export_total_line_ && !listing.lists_named_entries_;
    with_seconds_ = listing.HasSwitch('T');
    now_ = listing.Now();
    const ClockParts today = LocalParts(now_);
    today_year_ = today.year;
    today_month_ = today.month;
    today_day_ = today.day;
  } else if (listing.lists_named_entries_) {
    prefix_ = listing.named_entries_prefix_;
  }
  const bool show_navigation = listing.HasSwitch('a');
  order_ = CollatesByteByByte() ? SortByBytes(listing, show_navigation)
                                : SortByKeys(listing, show_navigation);
}

ListLines::~ListLines() = default;

bool ListLines::AppendNext(std::string& out) {
  if (form_ == ListForm::Facts) {
    if (next_ == listing_.Count()) return false;
    AppendFactLine(out, listing_.Items(next_++), facts_);
    return true;
  }
  if (total_pending_) {
    total_pending_ = false;
    out += "total 0";
    return true;
  }
  if (next_ == order_.size()) return false;
  const ListOutputItem& item = listing_.Items(order_[next_++]);
  if (form_ == ListForm::Long) {
    ClockParts today;
    today.year = today_year_;
    today.month = today_month_;
    today.day = today_day_;
    AppendLongLine(out, item, with_seconds_, now_, today);
  } else {
    out += prefix_;
    out += PrintedName(item.FileName());
  }
  return true;
}

std::unique_ptr<LineSource> MakeListLines(ListOutput listing, ListForm form, MlsFacts facts) {
  // The lines refer to the listing they own, which therefore never moves again.
  class OwnedListLines : public LineSource {
   public:
    OwnedListLines(ListOutput listing, ListForm form, MlsFacts facts)
        : listing_(std::move(listing)), lines_(listing_, form, facts) {}
    bool AppendNext(std::string& out) override { return lines_.AppendNext(out); }

   private:
    ListOutput listing_;
    ListLines lines_;
  };
  return std::make_unique<OwnedListLines>(std::move(listing), form, facts);
}

}  // namespace quillbox::ftp
