#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/ftp_session.h"
#include "ftp/data/line_source.h"

namespace quillbox::ftp {

// A moment in UTC, to the millisecond: the fact form prints milliseconds
// when a file system keeps them. Local time is made from it only for the
// long form, so no local time ever has to be turned back into a moment.
using FileTime = std::chrono::sys_time<std::chrono::milliseconds>;

enum class DirItemType : uint8_t {
  Directory,
  File,
  SymbolicLink,
  SymbolicLinkDir,
  BlockDev,
  CharDev,
  Fifo,
  Socket
};

// One directory entry as the listing handler describes it, kept compactly: a
// big directory holds a million of them. Owner, group, permissions and link
// count are not the handler's to tell: every line shows the same defaults for
// them.
struct ListOutputItem {
  const char* name_ = "";  // NUL-terminated, in the listing's own store; no directory part
  uint32_t name_size_ = 0;
  DirItemType item_type_ = DirItemType::File;
  int64_t size_ = 0;
  FileTime modified_{};

  std::string_view FileName() const noexcept { return {name_, name_size_}; }
};

// The forms a listing's lines take.
enum class ListForm {
  Long,   // LIST: an optional "total" line, then a line per selected entry, sorted
  Names,  // NLST: sorted printed names, or the long form with the switch "l"
  Facts,  // MLSD, MLST: a line per entry in the order added, with the chosen facts
};

// The entries of one listing and how to print them, in the Unix style. Lives
// for one listing command; raises no errors. Not thread-safe. Sorting follows
// the collation of the process locale. Holds the entries and their names only:
// the lines are made one at a time as they are sent (ListLines).
class ListOutput {
 public:
  ListOutput() = default;
  ListOutput(ListOutput&&) noexcept = default;
  ListOutput& operator=(ListOutput&&) noexcept = default;

  void Add(DirItemType type, std::string_view name, int64_t size, FileTime modified);
  const ListOutputItem& Items(size_t index) const { return items_.at(index); }
  size_t Count() const noexcept { return items_.size(); }

  // Every line of a form at once, for replies on the control connection and
  // for tests.
  void LISTOutputDir(std::vector<std::string>& lines) const;
  void NLISTOutputDir(std::vector<std::string>& lines) const;
  void MLISTOutputDir(std::vector<std::string>& lines, MlsFacts facts) const;

  bool HasSwitch(char letter) const noexcept;

  // The moment the recent-or-old rule takes for now; unset reads the clock.
  void SetNow(FileTime now) noexcept { now_ = now; }
  FileTime Now() const;

  std::string switches_;  // some of "l", "a", "T", in that order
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
  // Names live in blocks that never move, so an item keeps a plain pointer
  // and a million names cost their bytes, not a string object each.
  const char* StoreName(std::string_view name);

  std::deque<ListOutputItem> items_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::optional<FileTime> now_;
};

// The lines of one listing in one form, made one at a time as they are asked
// for. The sorted forms keep an order of the entries beside the listing, four
// bytes an entry; nothing else. `listing` must outlive it.
class ListLines : public LineSource {
 public:
  ListLines(const ListOutput& listing, ListForm form, MlsFacts facts = {});
  ~ListLines() override;
  bool AppendNext(std::string& out) override;

 private:
  const ListOutput& listing_;
  ListForm form_;
  MlsFacts facts_;
  bool total_pending_ = false;
  bool with_seconds_ = false;
  FileTime now_{};
  int today_year_ = 0, today_month_ = 0, today_day_ = 0;
  std::string_view prefix_;
  std::vector<uint32_t> order_;  // places in the listing
  size_t next_ = 0;
};

// The lines a transfer sends: takes the listing along.
std::unique_ptr<LineSource> MakeListLines(ListOutput listing, ListForm form, MlsFacts facts = {});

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
