#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/ftp_session.h"

namespace quillbox::ftp {

// A moment in UTC, to the millisecond: the fact form prints milliseconds
// when a file system keeps them. Local time is made from it only for the
// long form, so no local time ever has to be turned back into a moment.
using FileTime = std::chrono::sys_time<std::chrono::milliseconds>;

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

// One directory entry as the listing handler describes it. Owner, group,
// permissions and link count are not the handler's to tell: every line shows
// the same defaults for them.
class ListOutputItem {
 public:
  DirItemType item_type_ = DirItemType::File;
  std::string file_name_;  // no directory part
  int64_t size_ = 0;
  FileTime modified_{};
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

  // The moment the recent-or-old rule takes for now; unset reads the clock.
  void SetNow(FileTime now) noexcept { now_ = now; }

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
  std::vector<const ListOutputItem*> SelectedSorted() const;

  std::deque<ListOutputItem> items_;
  std::optional<FileTime> now_;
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
