/*
 * Walks and searches one tag by keeping the path of pages from the root down to the current leaf
 * entry. Search, First and Last refresh the tag's root and build a new path; Next and Prev move
 * along the path, making one first when there is none. pos_ tells whether that path stands on a
 * key: Match and RecNo test it through OnKey, while Key leaves the test to its caller.
 */
#include "dbf/index_cursor.h"

#include "dbf/index_file.h"

namespace quillbox::dbf {

void IndexCursor::Reset() {
  path_.clear();
  pos_ = Position::Bof;
}

bool IndexCursor::Search(MdxTag& tag, const uint8_t* key, SearchKeyType search_type) {
  file_.RefreshTag(tag);
  MdxTree tree(file_, tag);
  TreePath path;
  tree.Descend(key, false, path);
  // The descent can end behind the last entry of a leaf; the wanted key is then the next one in
  // the tree.
  bool ok = MdxTree::AtEntry(path) || tree.StepForward(path);
  if (ok && search_type == SearchKeyType::Equal) {
    ok = tree.Compare(path.back().page.Key(path.back().index), key) == 0;
  } else if (ok && search_type == SearchKeyType::Greater) {
    while (ok && tree.Compare(path.back().page.Key(path.back().index), key) == 0) {
      ok = tree.StepForward(path);
    }
  }
  if (!ok) return false;
  path_ = std::move(path);
  pos_ = Position::Valid;
  return true;
}

int IndexCursor::Match(const MdxTag& tag, const uint8_t* key) const {
  if (!OnKey()) return BeforeFirst() ? 1 : -1;
  const int c = file_.Compare(tag, key, path_.back().page.Key(path_.back().index));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void IndexCursor::First(MdxTag& tag) {
  file_.RefreshTag(tag);
  path_.clear();
  MdxTree(file_, tag).DescendEdge(tag.root, false, path_);
  // One place before entry 0, so that the first Next lands on it; Last mirrors this with
  // NumEntries().
  path_.back().index = -1;
  pos_ = Position::Bof;
}

void IndexCursor::Last(MdxTag& tag) {
  file_.RefreshTag(tag);
  path_.clear();
  MdxTree(file_, tag).DescendEdge(tag.root, true, path_);
  path_.back().index = path_.back().page.NumEntries();
  pos_ = Position::Eof;
}

bool IndexCursor::Next(MdxTag& tag) {
  if (pos_ == Position::Eof) return false;
  if (pos_ == Position::Bof && path_.empty()) First(tag);
  const bool ok = MdxTree(file_, tag).StepForward(path_);
  pos_ = ok ? Position::Valid : Position::Eof;
  return ok;
}

bool IndexCursor::Prev(MdxTag& tag) {
  if (pos_ == Position::Bof) return false;
  if (pos_ == Position::Eof && path_.empty()) Last(tag);
  const bool ok = MdxTree(file_, tag).StepBackward(path_);
  pos_ = ok ? Position::Valid : Position::Bof;
  return ok;
}

uint32_t IndexCursor::RecNo() const {
  if (!OnKey()) return 0;
  return path_.back().page.Number(path_.back().index);
}

std::string IndexCursor::Key(const MdxTag& tag) const {
  const uint8_t* key = path_.back().page.Key(path_.back().index);
  return std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(tag.keys.key_len));
}

}  // namespace quillbox::dbf
