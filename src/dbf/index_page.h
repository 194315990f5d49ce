#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillbox::dbf {

// The shape of one tag's entries: every page of a tag holds entries of the same length.
struct KeyLayout {
  int key_len = 0;      // bytes of a key
  int entry_len = 0;    // bytes of an entry: the number, the key, filler to a multiple of 4
  int max_entries = 0;  // entries that fit in a page
};

// One B-tree page of an MDX tag (1024 bytes, numbered by its first 512-byte block):
//   OFFSET SIZE               DESCRIPTION
//   0      4                  number of keys n
//   4      4                  0
//   8      entry_len * slots  entries
// Entry:
//   OFFSET SIZE      DESCRIPTION
//   0      4         leaf: record number; inner page: child page block
//   4      key_len   key; filler up to entry_len
// A leaf's entries 0 .. n-1 hold records and their keys. An inner page's entries 0 .. n-1
// hold a child and the highest key of the child's subtree, and entry n one more child
// (all higher keys) with no key. A page is inner when n < max_entries and entry n's
// number is not 0, so a leaf keeps 0 in the slot after its last entry.
class MdxPage {
 public:
  static constexpr uint32_t kSize = 1024;
  static constexpr size_t kKeyCount = 0;
  static constexpr size_t kEntries = 8;
  static constexpr size_t kEntryNumber = 0;
  static constexpr size_t kEntryKey = 4;

  MdxPage() = default;
  MdxPage(uint32_t block, const KeyLayout& layout) : block_(block), layout_(layout) {}

  uint32_t Block() const { return block_; }
  std::span<uint8_t> Bytes() { return data_; }
  std::span<const uint8_t> Bytes() const { return data_; }

  // The key count, capped so that a damaged count cannot overflow arithmetic; callers
  // compare it with max_entries before they trust it.
  int NumEntries() const;
  void SetNumEntries(int n);
  uint8_t* Entry(int i) { return data_.data() + EntryOffset(i); }
  const uint8_t* Entry(int i) const { return data_.data() + EntryOffset(i); }
  const uint8_t* Key(int i) const { return Entry(i) + kEntryKey; }
  uint8_t* Key(int i) { return Entry(i) + kEntryKey; }
  uint32_t Number(int i) const;
  void SetNumber(int i, uint32_t value);
  bool IsInner() const;

 private:
  size_t EntryOffset(int i) const {
    return kEntries + static_cast<size_t>(layout_.entry_len) * static_cast<size_t>(i);
  }

  uint32_t block_ = 0;
  KeyLayout layout_;
  std::array<uint8_t, kSize> data_{};
};

}  // namespace quillbox::dbf
