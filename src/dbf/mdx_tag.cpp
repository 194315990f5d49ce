/*
 * Loads the tag table and tag header pages of an index file into MdxTag values, and writes new
 * tags back. Read checks the file header first, then passes each tag in use to LoadHeaderPage,
 * which settles its key layout and whether its expression can be evaluated. Add and DropLast
 * change the header buffer, the tag count in it and tags_. They work only at the end of the table,
 * so a tag's slot is also its position in tags_; Add relies on the caller having set that slot.
 */
#include "dbf/mdx_tag.h"

#include <algorithm>
#include <cstring>

#include "dbf/dbf_error.h"
#include "dbf/index_file.h"
#include "dbf/little_endian.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

constexpr int kMaxKeyLength = IndexExpression::kMaxKeyLength;
constexpr int kPageRoom = static_cast<int>(MdxPage::kSize - MdxPage::kEntries);
// Offset of tag slot 0 in the file header.
constexpr size_t kTagTable = mdx_header::kTagTableBase + tag_entry::kSize;

}  // namespace

int EntryLengthFor(int key_len) {
  // Adding 3 before the division rounds up: a 10-byte key gives (10 + 4 + 3) / 4 * 4 = 16.
  return (key_len + static_cast<int>(MdxPage::kEntryKey) + 3) / 4 * 4;
}

KeyLayout LayoutFor(int key_len) {
  KeyLayout layout;
  layout.key_len = key_len;
  layout.entry_len = EntryLengthFor(key_len);
  // The division drops any remainder: 16-byte entries give 1016 / 16 = 63, leaving 8 bytes unused.
  layout.max_entries = kPageRoom / layout.entry_len;
  return layout;
}

void MdxTag::RequireEvaluable() const {
  if (!evaluable) {
    throw DbfError(Format("Index tag %s on \"%s\" cannot be maintained by this program.",
                          name.c_str(), expression.c_str()));
  }
}

std::vector<uint8_t> MdxTag::KeyOf(const uint8_t* record) const {
  RequireEvaluable();
  return key_expression.KeyOf(record, keys.key_len);
}

void TagCatalogue::Read() {
  const std::span<const uint8_t> h = file_.Header();
  const char* file_name = file_.FileName().c_str();
  if (h[mdx_header::kVersion] != mdx_header::kVersionValue) {
    throw DbfError(Format("Invalid index file \"%s\": unsupported version %d.", file_name,
                          h[mdx_header::kVersion]));
  }
  // Page and tag entry sizes are compile-time constants in this code, so a file with other values
  // cannot be read.
  if (LoadLe16(h, mdx_header::kBlockSize) != mdx_header::kBlockSizeValue ||
      LoadLe16(h, mdx_header::kPageSize) != MdxPage::kSize ||
      h[mdx_header::kTagEntryLength] != tag_entry::kSize) {
    throw DbfError(Format("Invalid index file \"%s\": unsupported page layout.", file_name));
  }
  const int count = LoadLe16(h, mdx_header::kTagsInUse);
  // This bound keeps the subspan below inside the header: 544 + 47 * 32 = 2048, exactly its end.
  if (count > IndexFile::kMaxTags) {
    throw DbfError(Format("Invalid index file \"%s\": %d tags (at most 47).", file_name, count));
  }
  tags_.clear();
  const size_t table = mdx_header::kTagTableBase + h[mdx_header::kTagEntryLength];
  for (int i = 0; i < count; ++i) {
    const std::span<const uint8_t> e =
        h.subspan(table + tag_entry::kSize * static_cast<size_t>(i), tag_entry::kSize);
    MdxTag tag;
    tag.slot = i;
    tag.header_block = LoadLe32(e, tag_entry::kHeaderBlock);
    const char* name = reinterpret_cast<const char*>(e.data() + tag_entry::kName);
    // strnlen stops at the field's end when no NUL is present. Upper case is what IndexOf compares
    // with.
    tag.name = Upper(std::string(name, strnlen(name, tag_entry::kNameSize)));
    LoadHeaderPage(tag);
    tags_.push_back(std::move(tag));
  }
}

void TagCatalogue::LoadHeaderPage(MdxTag& tag) {
  // tag.keys is not filled in yet, so the page is read through its raw bytes, not its entry
  // accessors.
  const MdxPage header = file_.ReadPage(tag, tag.header_block);
  const std::span<const uint8_t> p = header.Bytes();
  tag.root = LoadLe32(p, tag_header::kRoot);
  tag.flags = p[tag_header::kFlags];
  tag.key_type = static_cast<char>(p[tag_header::kKeyType]);
  KeyLayout& keys = tag.keys;
  keys.key_len = LoadLe16(p, tag_header::kKeyLength);
  keys.max_entries = LoadLe16(p, tag_header::kMaxEntries);
  keys.entry_len = LoadLe16(p, tag_header::kEntryLength);
  if (keys.key_len == 0) file_.Damaged(tag, "key length 0 in tag header", tag.header_block);
  // A layout that does not fit a page is derived again from the key length.
  if (int64_t{keys.max_entries} * keys.entry_len > kPageRoom ||
      keys.entry_len < keys.key_len + static_cast<int>(MdxPage::kEntryKey) ||
      keys.max_entries < 3) {
    // For example, 64 entries of 16 bytes need 1024 bytes but only 1016 are free, so a 10-byte key
    // gets 63 entries instead.
    keys = LayoutFor(std::min(keys.key_len, kMaxKeyLength));
  }
  // Reached with an overlong key whose layout does fit. The stored entry length is kept where
  // possible, since it decides where each entry lies in existing pages; only the key length is
  // cut.
  if (keys.key_len > kMaxKeyLength) {
    keys.key_len = kMaxKeyLength;
    keys.entry_len = std::max(keys.entry_len, EntryLengthFor(keys.key_len));
  }
  // Distinct wins when both flags are set.
  tag.unique = (tag.flags & tag_header::kDistinct) ? IndexUniqueType::Distinct
               : (tag.flags & tag_header::kUnique) ? IndexUniqueType::Unique
                                                   : IndexUniqueType::Normal;
  tag.descending = (tag.flags & tag_header::kDescending) != 0;
  const char* expr = reinterpret_cast<const char*>(p.data() + tag_header::kExpression);
  tag.expression = std::string(expr, strnlen(expr, tag_header::kExpressionSize));
  // A tag whose expression this engine cannot evaluate stays searchable.
  try {
    tag.key_expression = IndexExpression::Parse(tag.expression, file_.dbf_file_);
    // Parsing is not enough: keys of another length or type would not match those already in the
    // tree, so such a tag must not be changed.
    tag.evaluable = tag.key_expression.KeyLength() == keys.key_len && tag.key_type == 'C';
  } catch (const DbfError&) {
    tag.evaluable = false;
  }
}

std::span<uint8_t> TagCatalogue::Entry(int slot) {
  // The span aliases the header buffer, so changes reach the file only with the next WriteHeader.
  // The slot must be within the table, as subspan does not check it.
  return file_.Header().subspan(kTagTable + tag_entry::kSize * static_cast<size_t>(slot),
                                tag_entry::kSize);
}

void TagCatalogue::Add(MdxTag& tag, IndexOptions options) {
  const std::span<uint8_t> e = Entry(tag.slot);
  std::fill(e.begin(), e.end(), 0);
  // The name must have at most 10 characters, so that a zero from the fill above still ends it.
  std::memcpy(e.data() + tag_entry::kName, tag.name.data(), tag.name.size());
  e[tag_entry::kKeyFormat] =
      (options & IndexOption::Expression) ? 0x00 : tag_entry::kFieldKeyFormat;
  e[tag_entry::kReserved] = tag_entry::kReservedValue;
  e[tag_entry::kKeyType] = static_cast<uint8_t>(tag.key_type);
  // The count does not cover this entry yet, so Read would ignore it while its header block is
  // unknown.
  file_.PagedFile::WriteHeader();
  tag.header_block = file_.AllocatePage(tag);
  StoreLe32(e, tag_entry::kHeaderBlock, tag.header_block);
  // The count rises before the header page is written and before tags_ grows. If a later step
  // throws, the file counts a tag that tags_ lacks, which DropLast can undo.
  StoreLe16(file_.Header(), mdx_header::kTagsInUse, static_cast<uint16_t>(tags_.size() + 1));
  file_.PagedFile::WriteHeader();

  tag.root = file_.AllocatePage(tag);
  MdxPage header(tag.header_block, tag.keys);
  const std::span<uint8_t> p = header.Bytes();
  StoreLe32(p, tag_header::kRoot, tag.root);
  StoreLe32(p, tag_header::kPageCounter, tag_header::kClearedCounter);
  p[tag_header::kFlags] = tag.flags;
  p[tag_header::kKeyType] = static_cast<uint8_t>(tag.key_type);
  StoreLe16(p, tag_header::kKeyLength, static_cast<uint16_t>(tag.keys.key_len));
  StoreLe16(p, tag_header::kMaxEntries, static_cast<uint16_t>(tag.keys.max_entries));
  StoreLe16(p, tag_header::kEntryLength, static_cast<uint16_t>(tag.keys.entry_len));
  StoreLe16(p, tag_header::kFixedTwo, 2);
  // LoadHeaderPage takes uniqueness from the flags and not from this byte, so tag.flags must
  // already agree with options.
  p[tag_header::kUniqueness] = (options & IndexOption::Primary)  ? tag_header::kPrimaryUniqueness
                               : (options & IndexOption::Unique) ? tag_header::kUniqueUniqueness
                                                                 : 0x00;
  // The expression must be shorter than 220 bytes to keep its closing NUL from the zeroed page.
  std::memcpy(p.data() + tag_header::kExpression, tag.expression.data(), tag.expression.size());
  p[tag_header::kFixedOne] = 1;
  file_.WritePage(header);
  tags_.push_back(tag);
}

// A tag left half made or half filled must not stay in the file: the next open would
// take it as complete and never find the records it lacks. Only the newest tag can be
// taken back; its pages stay allocated, as pages are never reused.
void TagCatalogue::DropLast(int slot) {
  const int count = LoadLe16(file_.Header(), mdx_header::kTagsInUse);
  // Both counts are valid because Add may fail before or after raising it: for slot 3 the header
  // says 3 or 4. Any other count means the slot is not the newest, and nothing changes.
  if (slot < 0 || slot >= IndexFile::kMaxTags || (count != slot && count != slot + 1)) return;
  const std::span<uint8_t> e = Entry(slot);
  std::fill(e.begin(), e.end(), 0);
  StoreLe16(file_.Header(), mdx_header::kTagsInUse, static_cast<uint16_t>(slot));
  // Add appends to tags_ last, so the tag may not be there; the size test keeps resize from adding
  // blank tags.
  if (tags_.size() > static_cast<size_t>(slot)) tags_.resize(static_cast<size_t>(slot));
  file_.PagedFile::WriteHeader();
  file_.FlushHeader();
}

int TagCatalogue::IndexOf(const std::string& tag_name) const {
  // Only the wanted name is folded, so names in tags_ must already be upper case. The first match
  // wins if a name occurs twice.
  const std::string wanted = Upper(tag_name);
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].name == wanted) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quillbox::dbf
