#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dbf/index_page.h"
#include "dbf/mdx_tag.h"

namespace quillbox::dbf {

class IndexFile;

// The message of a key refused by a distinct tag because record rec_no holds it.
std::string KeyViolationMessage(const MdxTag& tag, uint32_t rec_no, const uint8_t* key);

// Adds the blocks of the page at `block` to `used`; false when one was there already
// (the page overlaps one claimed before).
bool ClaimPage(std::set<uint32_t>& used, uint32_t block);

// A step of the way from the root to a leaf: a page and the entry taken in it.
struct PathEntry {
  MdxPage page;
  int index = 0;
};
using TreePath = std::vector<PathEntry>;

// The B-tree of one tag: search, insert with splits on the way down, delete. Reads and
// writes pages through the index file, which locks them in shared use. Made for one
// operation at a time; the file and the tag must outlive it. Throws DbfError for a
// damaged tree (a page number outside the file, a count larger than a page, a cycle).
class MdxTree {
 public:
  MdxTree(IndexFile& file, MdxTag& tag);

  // Adds a key. For a distinct tag an equal key refuses the insert: false, with the key
  // violation message in *violation. An equal key in a unique tag is silently skipped.
  // A failed write (DbfWriteError) puts back the pages written so far before it leaves.
  bool Insert(uint32_t rec_no, const uint8_t* key, std::string* violation);
  // Removes the entry of key and rec_no; false when there is none. Rolls back as Insert.
  bool Delete(uint32_t rec_no, const uint8_t* key);
  // Empties the root page; the pages below it are left unused.
  void Clear();
  // Reads the whole tree and throws DbfError at the first page that breaks what a
  // search relies on: a count that fits the page, keys in order, every key within the
  // bounds its parent's keys give its page, every leaf at the same depth, and no page
  // overlapping one already in `used` (the blocks of other pages of the file, to which
  // this tree's pages are added).
  void CheckWhole(std::set<uint32_t>& used);

  // Positions: the leaf position of the first key not less than key (after: greater).
  void Descend(const uint8_t* key, bool after, TreePath& path);
  // Down the leftmost or rightmost edge from block.
  void DescendEdge(uint32_t block, bool rightmost, TreePath& path);
  // The next or previous key, over empty leaves; false at the end.
  bool StepForward(TreePath& path);
  bool StepBackward(TreePath& path);
  static bool AtEntry(const TreePath& path);
  // Compares keys in the tag's order: <0, 0 or >0.
  int Compare(const uint8_t* a, const uint8_t* b) const;

 private:
  MdxPage Read(uint32_t block);
  MdxPage Read(uint32_t block, const MdxPage& parent, int index);
  void Write(const MdxPage& page);
  MdxPage NewPage();
  int Bisect(const MdxPage& page, const uint8_t* key, bool after) const;
  bool Step(TreePath& path, bool forward);
  void Split(TreePath& path, MdxPage& page, const uint8_t* key, bool after);
  void UpdateParentKeys(TreePath& path, size_t level, const uint8_t* key);
  void RemoveChild(TreePath& path, size_t level);
  void CheckCount(const MdxPage& page) const;
  // One page of CheckWhole and the pages below it. `low` and `high` (null: no bound)
  // are the keys its parent gives it; `leaf_depth` is the depth of the first leaf met.
  void CheckSubtree(uint32_t block, const uint8_t* low, const uint8_t* high, int depth,
                    int& leaf_depth, std::set<uint32_t>& used);
  [[noreturn]] void Damaged(const char* what, uint32_t block) const;
  // The invariants every page keeps: count within the page, keys in order, children
  // inside the file. Only debug builds call it.
  bool PageIsSound(const MdxPage& page);
  // Runs a change of the tree under the tag's lock, with the journal on.
  template <typename Change>
  bool Journaled(Change change);
  bool InsertKey(uint32_t rec_no, const uint8_t* key, std::string* violation);
  bool DeleteKey(uint32_t rec_no, const uint8_t* key);
  // Writes back the pages of the journal, newest first, and the old root.
  void RollBack() noexcept;

  IndexFile& file_;
  MdxTag& tag_;
  // Set when a page read for this operation was already damaged; debug checks then
  // stand down, as damage is reported as an error and never asserted.
  bool damage_seen_ = false;
  // While a change is made: every page as it was read, so that a failed write can put
  // the tree back as it was. Pages allocated for the change are left unused.
  bool journal_on_ = false;
  std::vector<MdxPage> journal_;
  uint32_t old_root_ = 0;
};

}  // namespace quillbox::dbf
