#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "dbf/index_defs.h"
#include "dbf/mdx_tree.h"

namespace quillbox::dbf {

class IndexFile;

// A position in one tag: before the first key, on a key, or after the last. Walks the
// tag in key order and finds keys. In shared use every move re-reads the pages from the
// root, so it never serves a stale copy. The index file must outlive it.
class IndexCursor {
 public:
  explicit IndexCursor(IndexFile& file) : file_(file) {}

  // Forgets the position: before the first key.
  void Reset();
  // Moves to the first key not less than key (Equal: equal to it; Greater: greater than
  // it). On failure the position stays where it was.
  bool Search(MdxTag& tag, const uint8_t* key, SearchKeyType search_type);
  // On a key (not before the first nor after the last).
  bool OnKey() const { return pos_ == Position::Valid && MdxTree::AtEntry(path_); }
  bool BeforeFirst() const { return pos_ == Position::Bof; }
  // -1, 0 or 1 as key is less than, equal to or greater than the key here; 1 before the
  // first key and -1 after the last.
  int Match(const MdxTag& tag, const uint8_t* key) const;
  void First(MdxTag& tag);
  void Last(MdxTag& tag);
  bool Next(MdxTag& tag);
  bool Prev(MdxTag& tag);
  // The record number here; 0 when not on a key.
  uint32_t RecNo() const;
  // The key here, as stored; only while on a key.
  std::string Key(const MdxTag& tag) const;

 private:
  enum class Position { Bof, Eof, Valid };

  IndexFile& file_;
  TreePath path_;
  Position pos_ = Position::Bof;
};

}  // namespace quillbox::dbf
