#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dbf/index_defs.h"
#include "dbf/index_expression.h"
#include "dbf/index_page.h"

namespace quillbox::dbf {

class IndexFile;

// The MDX file header (blocks 0-3, 2048 bytes). Integers are little-endian.
//   OFFSET SIZE DESCRIPTION
//   0      1    version: 2
//   1      3    creation date: year - 1900, month, day
//   4      16   table file name without directory and extension, NUL-filled
//   20     2    block size in 512-byte units: 2
//   22     2    page size in bytes: 1024
//   24     1    production index flag: 1
//   25     1    declared tag table entries: 48 (47 fit)
//   26     1    tag table entry length: 32
//   28     2    tags in use (at most 47)
//   31     1    language driver byte of the table
//   32     4    blocks in use: the block of the next page to allocate
//   44     3    date of the last rebuild: year - 1900, month, day
//   529    1    1
//   544    1504 tag table: 47 entries of 32 bytes (at 512 + the entry length)
namespace mdx_header {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kCreated = 1;
inline constexpr size_t kTableName = 4;
inline constexpr size_t kTableNameSize = 15;  // the 16th byte stays NUL
inline constexpr size_t kBlockSize = 20;
inline constexpr size_t kPageSize = 22;
inline constexpr size_t kProductionFlag = 24;
inline constexpr size_t kTagSlots = 25;
inline constexpr size_t kTagEntryLength = 26;
inline constexpr size_t kTagsInUse = 28;
inline constexpr size_t kLanguageDriver = 31;
inline constexpr size_t kBlocksInUse = 32;
inline constexpr size_t kRebuilt = 44;
inline constexpr size_t kMarker = 529;
// The tag table starts this far before the entry length: 512 + 32 = 544.
inline constexpr size_t kTagTableBase = 512;
inline constexpr size_t kSize = 2048;

inline constexpr uint8_t kVersionValue = 2;
inline constexpr uint16_t kBlockSizeValue = 2;
inline constexpr uint8_t kDeclaredTagSlots = 48;
}  // namespace mdx_header

// Tag table entry (32 bytes; entry i at 544 + 32 * i):
//   OFFSET SIZE DESCRIPTION
//   0      4    block of the tag header page
//   4      11   tag name, upper case, at most 10 characters, NUL-ended
//   15     1    key format: 0x10 a field expression, 0x00 a general expression
//   16     2    forward tags: 0
//   18     1    backward tag: 0
//   19     1    reserved: 2
//   20     1    key type: "C" or "N"
//   21     11   0
namespace tag_entry {
inline constexpr size_t kHeaderBlock = 0;
inline constexpr size_t kName = 4;
inline constexpr size_t kNameSize = 11;
inline constexpr size_t kKeyFormat = 15;
inline constexpr size_t kReserved = 19;
inline constexpr size_t kKeyType = 20;
inline constexpr size_t kSize = 32;

inline constexpr uint8_t kFieldKeyFormat = 0x10;
inline constexpr uint8_t kReservedValue = 2;
}  // namespace tag_entry

// Tag header page (1024 bytes):
//   OFFSET SIZE DESCRIPTION
//   0      4    block of the root page
//   4      4    page counter: 4 when cleared, plus 2 for each page allocated for the tag
//   8      1    flags: 0x08 descending, 0x10 character key, 0x40 unique, 0x20 distinct
//   9      1    key type letter
//   12     2    key length (at most 100)
//   14     2    maximum entries per page: (1024 - 8) div entry length
//   18     2    entry length: key length + 4, rounded up to a multiple of 4
//   20     2    2
//   23     1    uniqueness: 0x21 distinct, 0x01 unique, 0 otherwise
//   24     220  key expression, NUL-ended
//   246    1    1
namespace tag_header {
inline constexpr size_t kRoot = 0;
inline constexpr size_t kPageCounter = 4;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kKeyType = 9;
inline constexpr size_t kKeyLength = 12;
inline constexpr size_t kMaxEntries = 14;
inline constexpr size_t kEntryLength = 18;
inline constexpr size_t kFixedTwo = 20;
inline constexpr size_t kUniqueness = 23;
inline constexpr size_t kExpression = 24;
inline constexpr size_t kExpressionSize = 220;
inline constexpr size_t kFixedOne = 246;

inline constexpr uint8_t kDescending = 0x08;
inline constexpr uint8_t kCharacterKey = 0x10;
inline constexpr uint8_t kDistinct = 0x20;
inline constexpr uint8_t kUnique = 0x40;
inline constexpr uint8_t kPrimaryUniqueness = 0x21;
inline constexpr uint8_t kUniqueUniqueness = 0x01;
// A page counter just after the tag was cleared.
inline constexpr uint32_t kClearedCounter = 4;
}  // namespace tag_header

// One tag of the file: its table entry and what its header page says.
struct MdxTag {
  std::string name;
  int slot = 0;
  uint32_t header_block = 0;
  uint32_t root = 0;
  uint8_t flags = 0;
  char key_type = 'C';
  KeyLayout keys;
  std::string expression;
  // False for an expression this engine cannot evaluate: the tag is searched but never
  // changed.
  bool evaluable = false;
  IndexExpression key_expression;
  IndexUniqueType unique = IndexUniqueType::Normal;
  bool descending = false;

  // Throws DbfError when the tag is not evaluable.
  void RequireEvaluable() const;
  // The key of a record for this tag; throws DbfError when the tag is not evaluable.
  std::vector<uint8_t> KeyOf(const uint8_t* record) const;
};

// The tag table of an index file: reads the tags in use, adds one, takes the newest
// back. Works through the file's header buffer and pages; the file must outlive it.
class TagCatalogue {
 public:
  explicit TagCatalogue(IndexFile& file) : file_(file) {}

  // Reads every tag in use from the file header and its tag header page. Throws
  // DbfError for an unsupported layout or a damaged tag header.
  void Read();
  // Writes `tag` (name, expression, flags and key layout filled in) into the next slot,
  // allocates its header and root pages and writes them.
  void Add(MdxTag& tag, IndexOptions options);
  // Takes the tag in `slot` out again, when it is the newest; its pages stay allocated.
  // Throws DbfWriteError when the header cannot be written; the tag is gone from memory.
  void DropLast(int slot);
  void Clear() { tags_.clear(); }

  std::vector<MdxTag>& Tags() { return tags_; }
  const std::vector<MdxTag>& Tags() const { return tags_; }
  // The slot of a tag by name, without regard to case; -1 when there is none.
  int IndexOf(const std::string& tag_name) const;

 private:
  void LoadHeaderPage(MdxTag& tag);
  std::span<uint8_t> Entry(int slot);

  IndexFile& file_;
  std::vector<MdxTag> tags_;
};

// Entry length for a key length: the number and the key, rounded up to 4 bytes.
int EntryLengthFor(int key_len);
// The key layout of a new tag with keys of key_len bytes.
KeyLayout LayoutFor(int key_len);

}  // namespace quillbox::dbf
