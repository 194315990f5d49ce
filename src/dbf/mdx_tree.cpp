#include "dbf/mdx_tree.h"

#include <cassert>
#include <cstring>

#include "dbf/dbf_error.h"
#include "dbf/index_file.h"

namespace quillbox::dbf {
namespace {

constexpr int kMaxDepth = 32;  // far deeper than any real tree; stops cycles
constexpr size_t kKey = MdxPage::kEntryKey;

}  // namespace

bool ClaimPage(std::set<uint32_t>& used, uint32_t block) {
  // A page spans two blocks; one that starts inside another page shares its bytes.
  bool fresh = true;
  for (uint32_t i = 0; i < MdxPage::kSize / IndexFile::kBlockBytes; ++i) {
    fresh = used.insert(block + i).second && fresh;
  }
  return fresh;
}

MdxTree::MdxTree(IndexFile& file, MdxTag& tag) : file_(file), tag_(tag) {}

int MdxTree::Compare(const uint8_t* a, const uint8_t* b) const { return file_.Compare(tag_, a, b); }

void MdxTree::Damaged(const char* what, uint32_t block) const { file_.Damaged(tag_, what, block); }

MdxPage MdxTree::Read(uint32_t block) {
  MdxPage page = file_.ReadPage(tag_, block);
  if (journal_on_) journal_.push_back(page);
#ifndef NDEBUG
  if (!PageIsSound(page)) damage_seen_ = true;
#endif
  return page;
}

MdxPage MdxTree::Read(uint32_t block, [[maybe_unused]] const MdxPage& parent,
                      [[maybe_unused]] int index) {
  MdxPage page = Read(block);
#ifndef NDEBUG
  // A child's keys lie between its parent's keys for it and for its left neighbour.
  const int n = page.NumEntries();
  if (!damage_seen_ && n > 0 && n <= tag_.keys.max_entries) {
    if (index < parent.NumEntries() && Compare(page.Key(n - 1), parent.Key(index)) > 0) {
      damage_seen_ = true;
    }
    if (index > 0 && Compare(page.Key(0), parent.Key(index - 1)) < 0) damage_seen_ = true;
  }
#endif
  return page;
}

void MdxTree::Write(const MdxPage& page) {
  assert(damage_seen_ || PageIsSound(page));
  file_.WritePage(page);
}

MdxPage MdxTree::NewPage() { return MdxPage(file_.AllocatePage(tag_), tag_.keys); }

bool MdxTree::PageIsSound(const MdxPage& page) {
  const int n = page.NumEntries();
  if (n > tag_.keys.max_entries) return false;
  for (int i = 1; i < n; ++i) {
    if (Compare(page.Key(i - 1), page.Key(i)) > 0) return false;
  }
  if (!page.IsInner()) return true;
  const uint64_t file_size = file_.FileSize();
  for (int i = 0; i <= n; ++i) {
    const uint64_t child = page.Number(i);
    if (child < IndexFile::kHeaderBytes / IndexFile::kBlockBytes ||
        child * IndexFile::kBlockBytes + MdxPage::kSize > file_size) {
      return false;
    }
  }
  return true;
}

void MdxTree::CheckCount(const MdxPage& page) const {
  if (page.NumEntries() > tag_.keys.max_entries) {
    Damaged("key count larger than a page holds", page.Block());
  }
}

// First entry whose key is not less than key (after: greater than key).
int MdxTree::Bisect(const MdxPage& page, const uint8_t* key, bool after) const {
  int lo = 0;
  int hi = page.NumEntries();
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const int c = Compare(page.Key(mid), key);
    if (c < 0 || (after && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void MdxTree::Descend(const uint8_t* key, bool after, TreePath& path) {
  path.clear();
  uint32_t block = tag_.root;
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) Damaged("tree too deep or cyclic", block);
    PathEntry entry{Read(block), 0};
    CheckCount(entry.page);
    entry.index = Bisect(entry.page, key, after);
    const bool inner = entry.page.IsInner();
    if (inner) block = entry.page.Number(entry.index);
    path.push_back(std::move(entry));
    if (!inner) return;
  }
}

void MdxTree::DescendEdge(uint32_t block, bool rightmost, TreePath& path) {
  for (;;) {
    if (path.size() >= static_cast<size_t>(kMaxDepth)) Damaged("tree too deep or cyclic", block);
    PathEntry entry{Read(block), 0};
    CheckCount(entry.page);
    const int n = entry.page.NumEntries();
    const bool inner = entry.page.IsInner();
    entry.index = rightmost ? (inner ? n : n - 1) : 0;
    if (inner) block = entry.page.Number(entry.index);
    path.push_back(std::move(entry));
    if (!inner) return;
  }
}

bool MdxTree::AtEntry(const TreePath& path) {
  if (path.empty()) return false;
  const PathEntry& leaf = path.back();
  return leaf.index >= 0 && leaf.index < leaf.page.NumEntries();
}

bool MdxTree::StepForward(TreePath& path) { return Step(path, true); }

bool MdxTree::StepBackward(TreePath& path) { return Step(path, false); }

// Moves to the next (or previous) key in order; steps over empty leaves. A budget of
// page visits bounds the walk on a damaged (cyclic) tree.
bool MdxTree::Step(TreePath& path, bool forward) {
  if (path.empty()) return false;
  const int step = forward ? 1 : -1;
  size_t budget = file_.FileSize() / IndexFile::kBlockBytes + 2 * kMaxDepth;
  PathEntry& leaf = path.back();
  const int next = leaf.index + step;
  if (next >= 0 && next < leaf.page.NumEntries()) {
    leaf.index = next;
    return true;
  }
  while (budget-- > 0) {
    // Climb to the nearest ancestor with a child on that side.
    size_t level = path.size() - 1;
    bool found = false;
    while (level > 0) {
      --level;
      PathEntry& up = path[level];
      if (forward ? up.index < up.page.NumEntries() : up.index > 0) {
        up.index += step;
        found = true;
        break;
      }
    }
    if (!found) {
      path.back().index = forward ? path.back().page.NumEntries() : -1;
      return false;
    }
    const uint32_t child = path[level].page.Number(path[level].index);
    path.resize(level + 1);
    DescendEdge(child, !forward, path);
    if (path.back().page.NumEntries() > 0) return true;
  }
  Damaged("cyclic page links", path.back().page.Block());
}

std::string KeyViolationMessage(const MdxTag& tag, uint32_t rec_no, const uint8_t* key) {
  std::string shown(reinterpret_cast<const char*>(key), static_cast<size_t>(tag.keys.key_len));
  shown.erase(shown.find_last_not_of(' ') + 1);
  return Format("Key violation. (Key already present in file).\r\nIndex: %s\r\nRecord=%u Key='%s'.",
                tag.name.c_str(), rec_no, shown.c_str());
}

template <typename Change>
bool MdxTree::Journaled(Change change) {
  file_.RefreshTag(tag_);
  // Writers of one tag take its header page for the whole change, so that two
  // processes never split the same pages at once.
  const IndexFile::BlockLock lock(file_, tag_.header_block);
  file_.RefreshTag(tag_);
  journal_.clear();
  journal_on_ = true;
  old_root_ = tag_.root;
  try {
    const bool changed = change();
    journal_on_ = false;
    return changed;
  } catch (const DbfWriteError&) {
    RollBack();
    throw;
  }
}

bool MdxTree::Insert(uint32_t rec_no, const uint8_t* key, std::string* violation) {
  return Journaled([&] { return InsertKey(rec_no, key, violation); });
}

bool MdxTree::Delete(uint32_t rec_no, const uint8_t* key) {
  return Journaled([&] { return DeleteKey(rec_no, key); });
}

void MdxTree::RollBack() noexcept {
  journal_on_ = false;
  for (auto page = journal_.rbegin(); page != journal_.rend(); ++page) {
    try {
      file_.WritePage(*page);
    } catch (const DbfError&) {
      // Best effort: the write error on its way out says the index may be damaged.
    }
  }
  if (tag_.root != old_root_) {
    tag_.root = old_root_;
    try {
      file_.WriteTagHeaderRoot(tag_);
    } catch (const DbfError&) {
    }
  }
}

bool MdxTree::InsertKey(uint32_t rec_no, const uint8_t* key, std::string* violation) {
  const KeyLayout& keys = tag_.keys;
  const bool after = tag_.unique == IndexUniqueType::Normal;
  TreePath path;
  MdxPage page = Read(tag_.root);
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) Damaged("tree too deep or cyclic", page.Block());
    CheckCount(page);
    const int n = page.NumEntries();
    // Full pages split on the way down, so an insert never climbs back up to split.
    if (n >= (page.IsInner() ? keys.max_entries - 1 : keys.max_entries)) {
      Split(path, page, key, after);
    }
    const int i = Bisect(page, key, after);
    if (page.IsInner()) {
      const uint32_t child = page.Number(i);
      path.push_back({page, i});
      page = Read(child, path.back().page, i);
      continue;
    }
    const int count = page.NumEntries();
    if (tag_.unique != IndexUniqueType::Normal && i < count && Compare(page.Key(i), key) == 0) {
      if (tag_.unique == IndexUniqueType::Unique || page.Number(i) == rec_no) return true;
      // An entry whose record no longer carries the key was left by an interrupted
      // change: the key is free, and the entry passes to the record that has it now.
      if (tag_.unique == IndexUniqueType::Distinct && !file_.HoldsKey(tag_, page.Number(i), key)) {
        page.SetNumber(i, rec_no);
        Write(page);
        return true;
      }
      *violation = KeyViolationMessage(tag_, page.Number(i), key);
      return false;
    }
    const size_t entry = static_cast<size_t>(keys.entry_len);
    uint8_t* base = page.Entry(0);
    std::memmove(base + entry * static_cast<size_t>(i + 1), base + entry * static_cast<size_t>(i),
                 entry * static_cast<size_t>(count - i));
    std::memset(page.Entry(i), 0, entry);
    page.SetNumber(i, rec_no);
    std::memcpy(page.Key(i), key, static_cast<size_t>(keys.key_len));
    page.SetNumEntries(count + 1);
    if (count + 1 < keys.max_entries) page.SetNumber(count + 1, 0);
    Write(page);
    if (i == count && !path.empty()) UpdateParentKeys(path, path.size() - 1, key);
    return true;
  }
}

void MdxTree::Split(TreePath& path, MdxPage& page, const uint8_t* key, bool after) {
  if (path.empty()) {
    MdxPage root = NewPage();
    root.SetNumEntries(0);
    root.SetNumber(0, page.Block());
    Write(root);
    tag_.root = root.Block();
    file_.WriteTagHeaderRoot(tag_);
    path.push_back({root, 0});
  }
  PathEntry& parent = path.back();
  const int qi = parent.index;
  const int n = page.NumEntries();
  const bool inner = page.IsInner();
  int left = n / 2 + ((inner && n % 2 != 0) ? 1 : 0);
  const int right = n - left;
  const int ins = Bisect(page, key, after);
  // Move the split point towards the insert position.
  if (left < right && ins > left) {
    ++left;
  } else if (right < left && ins < left) {
    --left;
  }
  MdxPage split = NewPage();
  const size_t entry = static_cast<size_t>(tag_.keys.entry_len);
  std::vector<uint8_t> separator(page.Key(left - 1), page.Key(left - 1) + tag_.keys.key_len);
  std::memcpy(split.Entry(0), page.Entry(left), entry * static_cast<size_t>(n - left));
  if (inner) {
    // The new right page takes entries left..n-1 and the trailing child.
    split.SetNumber(n - left, page.Number(n));
    split.SetNumEntries(n - left);
    // Entry left-1 stays as the left page's trailing child; its key moves up.
    page.SetNumEntries(left - 1);
  } else {
    split.SetNumEntries(n - left);
    if (n - left < tag_.keys.max_entries) split.SetNumber(n - left, 0);
    page.SetNumEntries(left);
    std::memset(page.Entry(left), 0, entry * static_cast<size_t>(n - left));
  }
  // In the parent: a new entry for the left page before the one that pointed at it,
  // which now points at the right page.
  MdxPage& q = parent.page;
  const int qn = q.NumEntries();
  uint8_t* qbase = q.Entry(0);
  std::memmove(qbase + entry * static_cast<size_t>(qi + 1), qbase + entry * static_cast<size_t>(qi),
               entry * static_cast<size_t>(qn + 1 - qi));
  std::memset(q.Entry(qi), 0, entry);
  q.SetNumber(qi, page.Block());
  std::memcpy(q.Key(qi), separator.data(), separator.size());
  q.SetNumber(qi + 1, split.Block());
  q.SetNumEntries(qn + 1);
  Write(split);
  Write(page);
  Write(q);
  const bool go_left = inner ? ins <= left - 1 : ins < left;
  if (go_left) {
    parent.index = qi;
  } else {
    parent.index = qi + 1;
    page = split;
  }
}

void MdxTree::UpdateParentKeys(TreePath& path, size_t level, const uint8_t* key) {
  for (size_t l = level + 1; l-- > 0;) {
    PathEntry& up = path[l];
    if (up.index < up.page.NumEntries()) {
      std::memcpy(up.page.Key(up.index), key, static_cast<size_t>(tag_.keys.key_len));
      Write(up.page);
      return;
    }
  }
}

bool MdxTree::DeleteKey(uint32_t rec_no, const uint8_t* key) {
  TreePath path;
  Descend(key, false, path);
  bool ok = AtEntry(path) || StepForward(path);
  while (ok) {
    const PathEntry& leaf = path.back();
    if (Compare(leaf.page.Key(leaf.index), key) != 0) return false;
    if (leaf.page.Number(leaf.index) == rec_no) break;
    ok = StepForward(path);
  }
  if (!ok) return false;

  PathEntry& leaf = path.back();
  const int n = leaf.page.NumEntries();
  const int i = leaf.index;
  const size_t entry = static_cast<size_t>(tag_.keys.entry_len);
  uint8_t* base = leaf.page.Entry(0);
  std::memmove(base + entry * static_cast<size_t>(i), base + entry * static_cast<size_t>(i + 1),
               entry * static_cast<size_t>(n - i - 1));
  // A leaf keeps 0 in the slot after its last entry, or it would read as an inner page.
  std::memset(leaf.page.Entry(n - 1), 0, entry);
  leaf.page.SetNumEntries(n - 1);
  Write(leaf.page);
  if (path.size() > 1) {
    if (n - 1 > 0 && i == n - 1) {
      UpdateParentKeys(path, path.size() - 2, leaf.page.Key(n - 2));
    } else if (n - 1 == 0) {
      RemoveChild(path, path.size() - 2);
    }
  }
  return true;
}

// Drops the (now empty) child at path[level].index from its parent page.
void MdxTree::RemoveChild(TreePath& path, size_t level) {
  PathEntry& up = path[level];
  const int n = up.page.NumEntries();
  const int ci = up.index;
  const size_t entry = static_cast<size_t>(tag_.keys.entry_len);
  if (n == 0) {
    // The child is the page's only one: the page empties too, unless it is the root.
    if (level > 0) RemoveChild(path, level - 1);
    return;
  }
  uint8_t* base = up.page.Entry(0);
  if (ci < n) {
    std::memmove(base + entry * static_cast<size_t>(ci), base + entry * static_cast<size_t>(ci + 1),
                 entry * static_cast<size_t>(n - ci));
    std::memset(up.page.Entry(n), 0, entry);
    up.page.SetNumEntries(n - 1);
    Write(up.page);
  } else {
    // The trailing child goes: the last keyed child becomes the trailing one, and this
    // page's highest key is now that child's.
    std::vector<uint8_t> highest(up.page.Key(n - 1), up.page.Key(n - 1) + tag_.keys.key_len);
    std::memset(up.page.Entry(n), 0, entry);
    up.page.SetNumEntries(n - 1);
    Write(up.page);
    if (level > 0) UpdateParentKeys(path, level - 1, highest.data());
  }
}

void MdxTree::CheckWhole(std::set<uint32_t>& used) {
  int leaf_depth = -1;
  CheckSubtree(tag_.root, nullptr, nullptr, 0, leaf_depth, used);
}

void MdxTree::CheckSubtree(uint32_t block, const uint8_t* low, const uint8_t* high, int depth,
                           int& leaf_depth, std::set<uint32_t>& used) {
  if (depth >= kMaxDepth) Damaged("tree too deep or cyclic", block);
  const MdxPage page = Read(block);
  if (!ClaimPage(used, block)) Damaged("page used twice", block);
  CheckCount(page);
  const int n = page.NumEntries();
  for (int i = 0; i < n; ++i) {
    if (i > 0 && Compare(page.Key(i - 1), page.Key(i)) > 0) Damaged("keys out of order", block);
    // Equal keys may sit on both sides of a parent's key.
    if ((low != nullptr && Compare(page.Key(i), low) < 0) ||
        (high != nullptr && Compare(page.Key(i), high) > 0)) {
      Damaged("key outside the bounds its parent gives", block);
    }
  }
  if (!page.IsInner()) {
    if (leaf_depth < 0) leaf_depth = depth;
    if (leaf_depth != depth) Damaged("leaves at different depths", block);
    return;
  }
  for (int i = 0; i <= n; ++i) {
    CheckSubtree(page.Number(i), i > 0 ? page.Key(i - 1) : low, i < n ? page.Key(i) : high,
                 depth + 1, leaf_depth, used);
  }
}

void MdxTree::Clear() {
  // Clearing keeps the tag's root page and empties it.
  Read(tag_.root);
  Write(MdxPage(tag_.root, tag_.keys));
}

}  // namespace quillbox::dbf
