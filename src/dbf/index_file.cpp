#include "dbf/index_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "dbf/dbf_error.h"
#include "dbf/dbf_file.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

constexpr int kEntryHeader = 4;  // the number before each key
constexpr int kPageHeader = 8;   // key count and 4 more bytes
constexpr int kTagEntryBytes = 32;
constexpr int kTagTableOffset = 544;
constexpr int kMaxDepth = 32;  // far deeper than any real tree; stops cycles

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutDate(uint8_t* p) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  p[0] = static_cast<uint8_t>(tm.tm_year);
  p[1] = static_cast<uint8_t>(tm.tm_mon + 1);
  p[2] = static_cast<uint8_t>(tm.tm_mday);
}

int EntryLengthFor(int key_len) { return (key_len + kEntryHeader + 3) / 4 * 4; }

}  // namespace

IndexFile::IndexFile(DbfFile* dbf_file) : dbf_file_(dbf_file) {}

IndexFile::~IndexFile() { Close(); }

void IndexFile::Open() {
  SetVirtualLocks(false);
  SetPageOffsetByHeader(false);
  SetHeaderOffset(0);
  OpenFile();
  SetPageSize(kBlockBytes);
  record_size_ = kBlockBytes;
  SetHeaderSize(kHeaderBytes);
  new_file_ = FileCreated() || FileSize() == 0;
  const uint8_t table_driver = dbf_file_ ? dbf_file_->LanguageDriver() : 0;
  if (new_file_) {
    InitNewFile();
    collation_ = CollationFor(table_driver, Header()[31]);
    return;
  }
  if (FileSize() < kHeaderBytes) {
    throw DbfError(Format("Invalid index file \"%s\": file too short.", FileName().c_str()));
  }
  const uint8_t index_driver = Header()[31];
  if (table_driver != 0 && index_driver != 0 && table_driver != index_driver) {
    // Keys ordered by another language driver cannot be searched with ours.
    force_close_ = true;
    return;
  }
  collation_ = CollationFor(table_driver, index_driver);
  ReadTags();
}

void IndexFile::InitNewFile() {
  std::fill(header_.begin(), header_.end(), 0);
  uint8_t* h = Header();
  h[0] = 2;
  PutDate(h + 1);
  std::string base = FileName();
  if (const size_t slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  std::memcpy(h + 4, base.data(), std::min<size_t>(base.size(), 15));
  Put16(h + 20, 2);
  Put16(h + 22, kPageBytes);
  h[24] = 1;
  h[25] = 48;
  h[26] = kTagEntryBytes;
  Put16(h + 28, 0);
  h[31] = dbf_file_ ? dbf_file_->LanguageDriver() : 0;
  Put32(h + 32, 4);
  PutDate(h + 44);
  h[529] = 1;
  tags_.clear();
  selected_ = -1;
  PagedFile::WriteHeader();
  FlushHeader();
}

void IndexFile::ReadTags() {
  const uint8_t* h = Header();
  if (h[0] != 2) {
    throw DbfError(
        Format("Invalid index file \"%s\": unsupported version %d.", FileName().c_str(), h[0]));
  }
  if (Get16(h + 20) != 2 || Get16(h + 22) != kPageBytes || h[26] != kTagEntryBytes) {
    throw DbfError(
        Format("Invalid index file \"%s\": unsupported page layout.", FileName().c_str()));
  }
  const int count = Get16(h + 28);
  if (count > kMaxTags) {
    throw DbfError(
        Format("Invalid index file \"%s\": %d tags (at most 47).", FileName().c_str(), count));
  }
  tags_.clear();
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = h + 512 + h[26] + kTagEntryBytes * i;
    Tag tag;
    tag.slot = i;
    tag.header_block = Get32(e);
    const char* name = reinterpret_cast<const char*>(e + 4);
    tag.name = Upper(std::string(name, strnlen(name, 11)));
    LoadTag(tag);
    tags_.push_back(std::move(tag));
  }
  selected_ = tags_.empty() ? -1 : 0;
}

void IndexFile::LoadTag(Tag& tag) {
  MdxPage header = ReadPage(tag, tag.header_block);
  const uint8_t* p = header.data.data();
  tag.root = Get32(p);
  tag.flags = p[8];
  tag.key_type = static_cast<char>(p[9]);
  tag.key_len = Get16(p + 12);
  tag.max_entries = Get16(p + 14);
  tag.entry_len = Get16(p + 18);
  if (tag.key_len == 0) Damaged(tag, "key length 0 in tag header", tag.header_block);
  if (int64_t{tag.max_entries} * tag.entry_len > int64_t{kPageBytes} - kPageHeader ||
      tag.entry_len < tag.key_len + kEntryHeader || tag.max_entries < 3) {
    tag.key_len = std::min(tag.key_len, kMaxKeyLength);
    tag.entry_len = EntryLengthFor(tag.key_len);
    tag.max_entries = (static_cast<int>(kPageBytes) - kPageHeader) / tag.entry_len;
  }
  if (tag.key_len > kMaxKeyLength) {
    tag.key_len = kMaxKeyLength;
    tag.entry_len = std::max(tag.entry_len, EntryLengthFor(tag.key_len));
  }
  tag.unique = (tag.flags & 0x20)   ? IndexUniqueType::Distinct
               : (tag.flags & 0x40) ? IndexUniqueType::Unique
                                    : IndexUniqueType::Normal;
  tag.descending = (tag.flags & 0x08) != 0;
  const char* expr = reinterpret_cast<const char*>(p + 24);
  tag.expression = std::string(expr, strnlen(expr, 220));
  ParseExpression(tag, false);
}

// Key expressions: a field name or several character fields joined by "+". Anything
// else leaves the tag readable but not maintainable.
void IndexFile::ParseExpression(Tag& tag, bool for_create) {
  tag.parts.clear();
  tag.evaluable = false;
  std::string text = Upper(Trim(tag.expression));
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    names.push_back(Trim(text.substr(start, plus == std::string::npos ? plus : plus - start)));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  int total = 0;
  bool character = true;
  for (const std::string& name : names) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    const FieldDef* field = plain && dbf_file_ ? dbf_file_->GetFieldInfo(name) : nullptr;
    if (field == nullptr) {
      if (!for_create) return;
      if (!plain)
        throw DbfError(Format("Invalid index expression \"%s\".", tag.expression.c_str()));
      throw DbfError(Format("Index based on unknown field \"%s\".", name.c_str()));
    }
    switch (field->field_type_) {
      case FieldType::String:
        break;
      case FieldType::Smallint:
      case FieldType::Integer:
      case FieldType::Largeint:
      case FieldType::Float:
      case FieldType::Boolean:
      case FieldType::Date:
        character = false;
        break;
      default:
        if (!for_create) return;
        throw DbfError(
            Format("Field \"%s\" is an invalid field type to base index on.", name.c_str()));
    }
    if (!character && names.size() == 1 && for_create) {
      if (field->field_type_ == FieldType::Boolean || field->field_type_ == FieldType::Date) {
        throw DbfError("Invalid index type: can only be string or float.");
      }
      // Numeric tags use a packed decimal key that this engine does not write.
      throw DbfError(Format("Numeric index keys are not supported (\"%s\").", name.c_str()));
    }
    if (!character) {
      if (!for_create) return;
      throw DbfError(Format("Invalid index expression \"%s\".", tag.expression.c_str()));
    }
    tag.parts.push_back({field->offset_, field->size_});
    total += field->size_;
  }
  if (total == 0) {
    if (!for_create) return;
    throw DbfError(Format("Index key of \"%s\" is empty.", tag.expression.c_str()));
  }
  if (total > kMaxKeyLength) {
    if (!for_create) return;
    throw DbfError(Format("Index result for \"%s\" too long, >100 characters (%d).",
                          tag.expression.c_str(), total));
  }
  if (!for_create && (total != tag.key_len || tag.key_type != 'C')) return;
  tag.evaluable = true;
  if (for_create) tag.key_len = total;
}

void IndexFile::Close() {
  if (!Active()) return;
  Flush();
  for (auto& [block, count] : lock_counts_) {
    UnlockSection(uint64_t{block} * kBlockBytes, kPageBytes);
  }
  lock_counts_.clear();
  tags_.clear();
  path_.clear();
  selected_ = -1;
  CloseFile();
}

void IndexFile::Flush() {
  if (Active()) FlushHeader();
}

void IndexFile::TryExclusive() { PagedFile::TryExclusive(); }

void IndexFile::EndExclusive() { PagedFile::EndExclusive(); }

IndexFile::Tag& IndexFile::Selected() {
  if (selected_ < 0 || selected_ >= static_cast<int>(tags_.size())) {
    throw DbfError("No index tag selected.");
  }
  return tags_[static_cast<size_t>(selected_)];
}

const IndexFile::Tag& IndexFile::Selected() const {
  return const_cast<IndexFile*>(this)->Selected();
}

void IndexFile::Damaged(const Tag& tag, const char* what, uint32_t block) const {
  throw DbfError(Format("Index file \"%s\" is damaged (tag %s, block %u): %s.", FileName().c_str(),
                        tag.name.c_str(), block, what));
}

void IndexFile::RefreshTag(Tag& tag) {
  if (!NeedLocks()) return;
  MdxPage header = ReadPage(tag, tag.header_block);
  tag.root = Get32(header.data.data());
}

IndexFile::MdxPage IndexFile::ReadPage(const Tag& tag, uint32_t block) {
  const uint64_t offset = uint64_t{block} * kBlockBytes;
  if (block < kHeaderBytes / kBlockBytes || offset + kPageBytes > FileSize()) {
    Damaged(tag, "page number out of range", block);
  }
  MdxPage page;
  page.block = block;
  if (ReadBlock(page.data.data(), kPageBytes, offset) != kPageBytes) {
    Damaged(tag, "page cannot be read", block);
  }
  return page;
}

void IndexFile::WritePage(const MdxPage& page) {
  const uint64_t offset = uint64_t{page.block} * kBlockBytes;
  const BlockLock lock(*this, page.block);
  WriteBlock(page.data.data(), kPageBytes, offset);
}

bool IndexFile::LockBlock(uint32_t block) {
  int& count = lock_counts_[block];
  if (count++ == 0) LockSection(uint64_t{block} * kBlockBytes, kPageBytes, true);
  return true;
}

void IndexFile::UnlockBlock(uint32_t block) {
  auto it = lock_counts_.find(block);
  if (it == lock_counts_.end()) return;
  if (--it->second == 0) {
    UnlockSection(uint64_t{block} * kBlockBytes, kPageBytes);
    lock_counts_.erase(it);
  }
}

uint32_t IndexFile::AllocatePage(Tag& tag) {
  const BlockLock lock(*this, 0);
  if (NeedLocks()) ReadBlock(Header() + 32, 4, 32);
  // Pages are never freed, so a count below the end of the file is damage: taking it
  // would overwrite pages in use.
  const uint64_t end_block = (FileSize() + kBlockBytes - 1) / kBlockBytes;
  const uint32_t block = static_cast<uint32_t>(std::max<uint64_t>(Get32(Header() + 32), end_block));
  if (block < kHeaderBytes / kBlockBytes || block > 0x7FFFFFFF / kBlockBytes) {
    Damaged(tag, "blocks-in-use count out of range", block);
  }
  // Extend the file first, so that the page is in range for every reader and a full
  // disk stops the change before anything points at the new page.
  static const std::array<uint8_t, kPageBytes> kZeros{};
  if (!WriteBlock(kZeros.data(), kPageBytes, uint64_t{block} * kBlockBytes)) {
    FileSize();
    throw DbfWriteError("Error while writing occurred; indexes probably corrupted. (Disk full?)");
  }
  FileSize();
  Put32(Header() + 32, block + 2);
  PagedFile::WriteHeader();
  if (tag.header_block != 0 && tag.header_block != block) {
    uint8_t counter[4];
    ReadBlock(counter, 4, uint64_t{tag.header_block} * kBlockBytes + 4);
    Put32(counter, Get32(counter) + 2);
    WriteBlock(counter, 4, uint64_t{tag.header_block} * kBlockBytes + 4);
  }
  return block;
}

void IndexFile::WriteTagHeaderRoot(Tag& tag) {
  uint8_t root[4];
  Put32(root, tag.root);
  const BlockLock lock(*this, tag.header_block);
  WriteBlock(root, 4, uint64_t{tag.header_block} * kBlockBytes);
}

int IndexFile::NumEntries(const MdxPage& page) const {
  return static_cast<int>(std::min<uint32_t>(Get32(page.data.data()), 0xFFFF));
}

void IndexFile::SetNumEntries(MdxPage& page, int n) const {
  Put32(page.data.data(), static_cast<uint32_t>(n));
}

uint8_t* IndexFile::Entry(const Tag& tag, MdxPage& page, int i) const {
  return page.data.data() + kPageHeader + tag.entry_len * i;
}

const uint8_t* IndexFile::Entry(const Tag& tag, const MdxPage& page, int i) const {
  return page.data.data() + kPageHeader + tag.entry_len * i;
}

uint32_t IndexFile::Number(const Tag& tag, const MdxPage& page, int i) const {
  return Get32(Entry(tag, page, i));
}

void IndexFile::SetNumber(const Tag& tag, MdxPage& page, int i, uint32_t value) const {
  Put32(Entry(tag, page, i), value);
}

bool IndexFile::IsInner(const Tag& tag, const MdxPage& page) const {
  const int n = NumEntries(page);
  return n < tag.max_entries && Number(tag, page, n) != 0;
}

int IndexFile::Compare(const Tag& tag, const uint8_t* a, const uint8_t* b) const {
  const int c = CompareKeys(a, b, static_cast<size_t>(tag.key_len), collation_);
  return tag.descending ? -c : c;
}

// First entry whose key is not less than key (after: greater than key).
int IndexFile::Bisect(const Tag& tag, const MdxPage& page, const uint8_t* key, bool after) const {
  int lo = 0;
  int hi = NumEntries(page);
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const int c = Compare(tag, Entry(tag, page, mid) + kEntryHeader, key);
    if (c < 0 || (after && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void IndexFile::Descend(Tag& tag, const uint8_t* key, bool after, std::vector<PathEntry>& path) {
  path.clear();
  uint32_t block = tag.root;
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) Damaged(tag, "tree too deep or cyclic", block);
    PathEntry entry{ReadPage(tag, block), 0};
    const int n = NumEntries(entry.page);
    if (n > tag.max_entries) Damaged(tag, "key count larger than a page holds", block);
    entry.index = Bisect(tag, entry.page, key, after);
    const bool inner = IsInner(tag, entry.page);
    if (inner) block = Number(tag, entry.page, entry.index);
    path.push_back(std::move(entry));
    if (!inner) return;
  }
}

void IndexFile::DescendEdge(Tag& tag, uint32_t block, bool rightmost,
                            std::vector<PathEntry>& path) {
  for (;;) {
    if (path.size() >= static_cast<size_t>(kMaxDepth)) {
      Damaged(tag, "tree too deep or cyclic", block);
    }
    PathEntry entry{ReadPage(tag, block), 0};
    const int n = NumEntries(entry.page);
    if (n > tag.max_entries) Damaged(tag, "key count larger than a page holds", block);
    const bool inner = IsInner(tag, entry.page);
    entry.index = rightmost ? (inner ? n : n - 1) : 0;
    if (inner) block = Number(tag, entry.page, entry.index);
    path.push_back(std::move(entry));
    if (!inner) return;
  }
}

bool IndexFile::AtEntry(const std::vector<PathEntry>& path) const {
  if (path.empty()) return false;
  const PathEntry& leaf = path.back();
  return leaf.index >= 0 && leaf.index < NumEntries(leaf.page);
}

// Moves to the next key in order; steps over empty leaves. A budget of page visits
// bounds the walk on a damaged (cyclic) tree.
bool IndexFile::StepForward(Tag& tag, std::vector<PathEntry>& path) {
  if (path.empty()) return false;
  size_t budget = FileSize() / kBlockBytes + 2 * kMaxDepth;
  PathEntry& leaf = path.back();
  if (leaf.index + 1 < NumEntries(leaf.page)) {
    ++leaf.index;
    return true;
  }
  while (budget-- > 0) {
    // Climb to the nearest ancestor with a child to the right.
    size_t level = path.size() - 1;
    bool found = false;
    while (level > 0) {
      --level;
      PathEntry& up = path[level];
      if (up.index < NumEntries(up.page)) {
        ++up.index;
        found = true;
        break;
      }
    }
    if (!found) {
      path.back().index = NumEntries(path.back().page);
      return false;
    }
    const uint32_t child = Number(tag, path[level].page, path[level].index);
    path.resize(level + 1);
    DescendEdge(tag, child, false, path);
    if (NumEntries(path.back().page) > 0) return true;
  }
  Damaged(tag, "cyclic page links", path.back().page.block);
}

bool IndexFile::StepBackward(Tag& tag, std::vector<PathEntry>& path) {
  if (path.empty()) return false;
  size_t budget = FileSize() / kBlockBytes + 2 * kMaxDepth;
  PathEntry& leaf = path.back();
  if (leaf.index > 0 && leaf.index - 1 < NumEntries(leaf.page)) {
    --leaf.index;
    return true;
  }
  while (budget-- > 0) {
    size_t level = path.size() - 1;
    bool found = false;
    while (level > 0) {
      --level;
      PathEntry& up = path[level];
      if (up.index > 0) {
        --up.index;
        found = true;
        break;
      }
    }
    if (!found) {
      path.back().index = -1;
      return false;
    }
    const uint32_t child = Number(tag, path[level].page, path[level].index);
    path.resize(level + 1);
    DescendEdge(tag, child, true, path);
    if (NumEntries(path.back().page) > 0) return true;
  }
  Damaged(tag, "cyclic page links", path.back().page.block);
}

bool IndexFile::SearchKey(const uint8_t* key, SearchKeyType search_type) {
  Tag& tag = Selected();
  RefreshTag(tag);
  std::vector<PathEntry> path;
  Descend(tag, key, false, path);
  bool ok = AtEntry(path) || StepForward(tag, path);
  if (ok && search_type == SearchKeyType::Equal) {
    ok = Compare(tag, Entry(tag, path.back().page, path.back().index) + kEntryHeader, key) == 0;
  } else if (ok && search_type == SearchKeyType::Greater) {
    while (ok &&
           Compare(tag, Entry(tag, path.back().page, path.back().index) + kEntryHeader, key) == 0) {
      ok = StepForward(tag, path);
    }
  }
  if (!ok) return false;
  path_ = std::move(path);
  pos_ = Position::Valid;
  return true;
}

int IndexFile::MatchKey(const uint8_t* key) {
  if (pos_ == Position::Bof) return 1;
  if (pos_ == Position::Eof || !AtEntry(path_)) return -1;
  const Tag& tag = Selected();
  const int c = Compare(tag, key, Entry(tag, path_.back().page, path_.back().index) + kEntryHeader);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void IndexFile::First() {
  Tag& tag = Selected();
  RefreshTag(tag);
  path_.clear();
  DescendEdge(tag, tag.root, false, path_);
  path_.back().index = -1;
  pos_ = Position::Bof;
}

void IndexFile::Last() {
  Tag& tag = Selected();
  RefreshTag(tag);
  path_.clear();
  DescendEdge(tag, tag.root, true, path_);
  path_.back().index = NumEntries(path_.back().page);
  pos_ = Position::Eof;
}

bool IndexFile::Next() {
  Tag& tag = Selected();
  if (pos_ == Position::Eof) return false;
  if (pos_ == Position::Bof && path_.empty()) First();
  const bool ok = StepForward(tag, path_);
  pos_ = ok ? Position::Valid : Position::Eof;
  return ok;
}

bool IndexFile::Prev() {
  Tag& tag = Selected();
  if (pos_ == Position::Bof) return false;
  if (pos_ == Position::Eof && path_.empty()) Last();
  const bool ok = StepBackward(tag, path_);
  pos_ = ok ? Position::Valid : Position::Bof;
  return ok;
}

uint32_t IndexFile::PhysicalRecNo() const {
  if (pos_ != Position::Valid || !AtEntry(path_)) return 0;
  return Number(Selected(), path_.back().page, path_.back().index);
}

std::vector<std::string> IndexFile::GetIndexNames() const {
  std::vector<std::string> names;
  for (const Tag& tag : tags_) names.push_back(tag.name);
  return names;
}

int IndexFile::IndexOf(const std::string& tag_name) const {
  const std::string wanted = Upper(tag_name);
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].name == wanted) return static_cast<int>(i);
  }
  return -1;
}

void IndexFile::SetIndexName(const std::string& tag_name) {
  const int i = IndexOf(tag_name);
  if (i < 0) throw DbfError(Format("Index tag \"%s\" not found.", tag_name.c_str()));
  if (i != selected_) {
    selected_ = i;
    path_.clear();
    pos_ = Position::Bof;
  }
}

std::string IndexFile::IndexName() const {
  return selected_ >= 0 ? tags_[static_cast<size_t>(selected_)].name : std::string();
}

bool IndexFile::GetIndexInfo(const std::string& tag_name, IndexDef* def) const {
  const int i = IndexOf(tag_name);
  if (i < 0) return false;
  const Tag& tag = tags_[static_cast<size_t>(i)];
  def->index_file_ = tag.name;
  def->sort_field_ = tag.expression;
  def->options_ = {};
  if (tag.unique == IndexUniqueType::Distinct) def->options_ |= IndexOption::Primary;
  if (tag.unique == IndexUniqueType::Unique) def->options_ |= IndexOption::Unique;
  if (tag.descending) def->options_ |= IndexOption::Descending;
  return true;
}

int IndexFile::KeyLength() const { return Selected().key_len; }
char IndexFile::KeyType() const { return Selected().key_type; }
std::string IndexFile::Expression() const { return Selected().expression; }

std::vector<uint8_t> IndexFile::KeyOf(const Tag& tag, const uint8_t* record) const {
  std::vector<uint8_t> key;
  key.reserve(static_cast<size_t>(tag.key_len));
  for (const KeyPart& part : tag.parts) {
    key.insert(key.end(), record + part.offset, record + part.offset + part.width);
  }
  key.resize(static_cast<size_t>(tag.key_len), ' ');
  return key;
}

std::vector<uint8_t> IndexFile::ExtractKey(const uint8_t* record) {
  const Tag& tag = Selected();
  RequireEvaluable(tag);
  return KeyOf(tag, record);
}

void IndexFile::RequireEvaluable(const Tag& tag) const {
  if (!tag.evaluable) {
    throw DbfError(Format("Index tag %s on \"%s\" cannot be maintained by this program.",
                          tag.name.c_str(), tag.expression.c_str()));
  }
}

std::vector<std::pair<std::string, uint32_t>> IndexFile::DumpKeys() {
  std::vector<std::pair<std::string, uint32_t>> out;
  First();
  while (Next()) {
    const Tag& tag = Selected();
    const uint8_t* e = Entry(tag, path_.back().page, path_.back().index);
    out.emplace_back(std::string(reinterpret_cast<const char*>(e + kEntryHeader),
                                 static_cast<size_t>(tag.key_len)),
                     Get32(e));
  }
  return out;
}

void IndexFile::CreateIndex(const std::string& expression, const std::string& tag_name,
                            IndexOptions options) {
  CheckExclusiveAccess();
  Tag tag;
  tag.name = Upper(tag_name).substr(0, 10);
  tag.expression = Upper(Trim(expression)).substr(0, 219);
  tag.key_type = 'C';
  ParseExpression(tag, true);
  if (tags_.size() >= static_cast<size_t>(kMaxTags)) {
    throw DbfError("Can not create index: too many indexes in file.");
  }
  tag.slot = static_cast<int>(tags_.size());
  tag.entry_len = EntryLengthFor(tag.key_len);
  tag.max_entries = (static_cast<int>(kPageBytes) - kPageHeader) / tag.entry_len;
  tag.descending = options.Has(IndexOption::Descending);
  tag.flags = 0x10;
  if (tag.descending) tag.flags |= 0x08;
  if (options & IndexOption::Primary) {
    tag.flags |= 0x60;
    tag.unique = IndexUniqueType::Distinct;
  } else if (options & IndexOption::Unique) {
    tag.flags |= 0x40;
    tag.unique = IndexUniqueType::Unique;
  }

  try {
    AddTag(tag, options);
  } catch (const DbfError&) {
    DropLastTag(tag.slot);
    throw;
  }
}

void IndexFile::AddTag(Tag& tag, IndexOptions options) {
  uint8_t* e = Header() + kTagTableOffset + kTagEntryBytes * tag.slot;
  std::memset(e, 0, kTagEntryBytes);
  std::memcpy(e + 4, tag.name.data(), tag.name.size());
  e[15] = (options & IndexOption::Expression) ? 0x00 : 0x10;
  e[19] = 2;
  e[20] = static_cast<uint8_t>(tag.key_type);
  PagedFile::WriteHeader();
  tag.header_block = AllocatePage(tag);
  Put32(e, tag.header_block);
  Put16(Header() + 28, static_cast<uint16_t>(tags_.size() + 1));
  PagedFile::WriteHeader();

  tag.root = AllocatePage(tag);
  MdxPage header;
  header.block = tag.header_block;
  uint8_t* p = header.data.data();
  Put32(p, tag.root);
  Put32(p + 4, 4);
  p[8] = tag.flags;
  p[9] = static_cast<uint8_t>(tag.key_type);
  Put16(p + 12, static_cast<uint16_t>(tag.key_len));
  Put16(p + 14, static_cast<uint16_t>(tag.max_entries));
  Put16(p + 18, static_cast<uint16_t>(tag.entry_len));
  Put16(p + 20, 2);
  p[23] = (options & IndexOption::Primary) ? 0x21 : (options & IndexOption::Unique) ? 0x01 : 0x00;
  std::memcpy(p + 24, tag.expression.data(), tag.expression.size());
  p[246] = 1;
  WritePage(header);
  tags_.push_back(tag);
  selected_ = static_cast<int>(tags_.size()) - 1;
  path_.clear();
  pos_ = Position::Bof;
  if (WriteError()) throw DbfWriteError("Error while writing occurred. (Disk full?)");
}

void IndexFile::PackIndex(const std::string& tag_name) {
  SetIndexName(tag_name);
  const int slot = Selected().slot;
  try {
    FillTag(Selected());
  } catch (const DbfError&) {
    DropLastTag(slot);
    throw;
  }
}

void IndexFile::FillTag(Tag& tag) {
  RequireEvaluable(tag);
  // Clearing keeps the tag's root page and empties it.
  MdxPage root;
  root.block = tag.root;
  ReadPage(tag, tag.root);
  WritePage(root);
  std::vector<uint8_t> record(dbf_file_->RecordBufferSize());
  const uint32_t count = dbf_file_->GetRecordCount();
  for (uint32_t n = 1; n <= count; ++n) {
    if (!dbf_file_->ReadRecordAt(n, record.data())) break;
    InsertRecordKey(tag, n, record.data(), false);
  }
  last_error_.clear();
  if (WriteError()) throw DbfWriteError("Error while writing occurred. (Disk full?)");
}

// A tag left half made or half filled must not stay in the file: the next open would
// take it as complete and never find the records it lacks. Only the newest tag can be
// taken back; its pages stay allocated, as pages are never reused.
void IndexFile::DropLastTag(int slot) {
  const int count = Get16(Header() + 28);
  if (slot < 0 || slot >= kMaxTags || (count != slot && count != slot + 1)) return;
  std::memset(Header() + kTagTableOffset + kTagEntryBytes * slot, 0, kTagEntryBytes);
  Put16(Header() + 28, static_cast<uint16_t>(slot));
  ResetError();
  PagedFile::WriteHeader();
  FlushHeader();
  if (tags_.size() > static_cast<size_t>(slot)) tags_.resize(static_cast<size_t>(slot));
  selected_ = tags_.empty() ? -1 : 0;
  path_.clear();
  pos_ = Position::Bof;
}

bool IndexFile::InsertRecordKey(Tag& tag, uint32_t rec_no, const uint8_t* record,
                                bool ignore_deleted) {
  if (tag.unique == IndexUniqueType::Distinct && !ignore_deleted && record[0] == '*') return true;
  RequireEvaluable(tag);
  const std::vector<uint8_t> key = KeyOf(tag, record);
  return InsertKey(tag, rec_no, key.data());
}

void IndexFile::DeleteRecordKey(Tag& tag, uint32_t rec_no, const uint8_t* record) {
  RequireEvaluable(tag);
  const std::vector<uint8_t> key = KeyOf(tag, record);
  DeleteKey(tag, rec_no, key.data());
}

bool IndexFile::Insert(uint32_t rec_no, const uint8_t* record) {
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (!InsertRecordKey(tags_[i], rec_no, record, false)) {
      for (size_t j = 0; j < i; ++j) DeleteRecordKey(tags_[j], rec_no, record);
      return false;
    }
  }
  return true;
}

void IndexFile::Delete(uint32_t rec_no, const uint8_t* record) {
  for (Tag& tag : tags_) DeleteRecordKey(tag, rec_no, record);
}

bool IndexFile::Update(uint32_t rec_no, const uint8_t* old_record, const uint8_t* new_record) {
  for (size_t i = 0; i < tags_.size(); ++i) {
    Tag& tag = tags_[i];
    RequireEvaluable(tag);
    const std::vector<uint8_t> old_key = KeyOf(tag, old_record);
    const std::vector<uint8_t> new_key = KeyOf(tag, new_record);
    if (Compare(tag, old_key.data(), new_key.data()) == 0) continue;
    DeleteKey(tag, rec_no, old_key.data());
    if (!InsertRecordKey(tag, rec_no, new_record, false)) {
      const std::string error = last_error_;
      InsertRecordKey(tag, rec_no, old_record, false);
      for (size_t j = 0; j < i; ++j) {
        Tag& done = tags_[j];
        const std::vector<uint8_t> a = KeyOf(done, old_record);
        const std::vector<uint8_t> b = KeyOf(done, new_record);
        if (Compare(done, a.data(), b.data()) == 0) continue;
        DeleteKey(done, rec_no, b.data());
        InsertRecordKey(done, rec_no, old_record, false);
      }
      last_error_ = error;
      return false;
    }
  }
  return true;
}

void IndexFile::RecordDeleted(uint32_t rec_no, const uint8_t* record) {
  for (Tag& tag : tags_) {
    if (tag.unique == IndexUniqueType::Distinct) DeleteRecordKey(tag, rec_no, record);
  }
}

bool IndexFile::RecordRecalled(uint32_t rec_no, const uint8_t* record) {
  for (Tag& tag : tags_) {
    if (tag.unique == IndexUniqueType::Distinct && !InsertRecordKey(tag, rec_no, record, true))
      return false;
  }
  return true;
}

void IndexFile::InsertError() {
  std::string error = std::move(last_error_);
  last_error_.clear();
  throw DbfError(error);
}

bool IndexFile::InsertKey(Tag& tag, uint32_t rec_no, const uint8_t* key) {
  RefreshTag(tag);
  // Writers of one tag take its header page for the whole change, so that two
  // processes never split the same pages at once.
  const BlockLock lock(*this, tag.header_block);
  RefreshTag(tag);

  const bool after = tag.unique == IndexUniqueType::Normal;
  std::vector<PathEntry> path;
  MdxPage page = ReadPage(tag, tag.root);
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) Damaged(tag, "tree too deep or cyclic", page.block);
    const int n = NumEntries(page);
    if (n > tag.max_entries) Damaged(tag, "key count larger than a page holds", page.block);
    const bool inner = IsInner(tag, page);
    if (n >= (inner ? tag.max_entries - 1 : tag.max_entries)) {
      SplitPage(tag, path, page, key, after);
    }
    const int i = Bisect(tag, page, key, after);
    if (IsInner(tag, page)) {
      const uint32_t child = Number(tag, page, i);
      path.push_back({page, i});
      page = ReadPage(tag, child);
      continue;
    }
    const int count = NumEntries(page);
    if (tag.unique != IndexUniqueType::Normal && i < count &&
        Compare(tag, Entry(tag, page, i) + kEntryHeader, key) == 0) {
      if (tag.unique == IndexUniqueType::Unique) return true;
      std::string shown(reinterpret_cast<const char*>(key), static_cast<size_t>(tag.key_len));
      shown.erase(shown.find_last_not_of(' ') + 1);
      last_error_ = Format(
          "Key violation. (Key already present in file).\r\nIndex: %s\r\nRecord=%u Key='%s'.",
          tag.name.c_str(), Number(tag, page, i), shown.c_str());
      return false;
    }
    uint8_t* base = Entry(tag, page, 0);
    std::memmove(base + tag.entry_len * (i + 1), base + tag.entry_len * i,
                 static_cast<size_t>(tag.entry_len) * static_cast<size_t>(count - i));
    uint8_t* e = Entry(tag, page, i);
    std::memset(e, 0, static_cast<size_t>(tag.entry_len));
    Put32(e, rec_no);
    std::memcpy(e + kEntryHeader, key, static_cast<size_t>(tag.key_len));
    SetNumEntries(page, count + 1);
    if (count + 1 < tag.max_entries) SetNumber(tag, page, count + 1, 0);
    WritePage(page);
    if (i == count && !path.empty()) UpdateParentKeys(tag, path, path.size() - 1, key);
    return true;
  }
}

void IndexFile::SplitPage(Tag& tag, std::vector<PathEntry>& path, MdxPage& page, const uint8_t* key,
                          bool after) {
  if (path.empty()) {
    MdxPage root;
    root.block = AllocatePage(tag);
    SetNumEntries(root, 0);
    SetNumber(tag, root, 0, page.block);
    WritePage(root);
    tag.root = root.block;
    WriteTagHeaderRoot(tag);
    path.push_back({root, 0});
  }
  PathEntry& parent = path.back();
  const int qi = parent.index;
  const int n = NumEntries(page);
  const bool inner = IsInner(tag, page);
  int left = n / 2 + ((inner && n % 2 != 0) ? 1 : 0);
  const int right = n - left;
  const int ins = Bisect(tag, page, key, after);
  if (left < right && ins > left) {
    ++left;
  } else if (right < left && ins < left) {
    --left;
  }
  MdxPage split;
  split.block = AllocatePage(tag);
  const size_t entry = static_cast<size_t>(tag.entry_len);
  std::vector<uint8_t> separator(static_cast<size_t>(tag.key_len));
  std::memcpy(separator.data(), Entry(tag, page, left - 1) + kEntryHeader, separator.size());
  if (inner) {
    // The new right page takes entries left..n-1 and the trailing child.
    std::memcpy(Entry(tag, split, 0), Entry(tag, page, left),
                entry * static_cast<size_t>(n - left));
    SetNumber(tag, split, n - left, Number(tag, page, n));
    SetNumEntries(split, n - left);
    // Entry left-1 stays as the left page's trailing child; its key moves up.
    SetNumEntries(page, left - 1);
  } else {
    std::memcpy(Entry(tag, split, 0), Entry(tag, page, left),
                entry * static_cast<size_t>(n - left));
    SetNumEntries(split, n - left);
    if (n - left < tag.max_entries) SetNumber(tag, split, n - left, 0);
    SetNumEntries(page, left);
    std::memset(Entry(tag, page, left), 0, entry * static_cast<size_t>(n - left));
  }
  // In the parent: a new entry for the left page before the one that pointed at it,
  // which now points at the right page.
  MdxPage& q = parent.page;
  const int qn = NumEntries(q);
  uint8_t* qbase = Entry(tag, q, 0);
  std::memmove(qbase + entry * static_cast<size_t>(qi + 1), qbase + entry * static_cast<size_t>(qi),
               entry * static_cast<size_t>(qn + 1 - qi));
  std::memset(Entry(tag, q, qi), 0, entry);
  SetNumber(tag, q, qi, page.block);
  std::memcpy(Entry(tag, q, qi) + kEntryHeader, separator.data(), separator.size());
  SetNumber(tag, q, qi + 1, split.block);
  SetNumEntries(q, qn + 1);
  WritePage(split);
  WritePage(page);
  WritePage(q);
  const bool go_left = inner ? ins <= left - 1 : ins < left;
  if (go_left) {
    parent.index = qi;
  } else {
    parent.index = qi + 1;
    page = split;
  }
}

void IndexFile::UpdateParentKeys(const Tag& tag, std::vector<PathEntry>& path, size_t level,
                                 const uint8_t* key) {
  for (size_t l = level + 1; l-- > 0;) {
    PathEntry& up = path[l];
    if (up.index < NumEntries(up.page)) {
      std::memcpy(Entry(tag, up.page, up.index) + kEntryHeader, key,
                  static_cast<size_t>(tag.key_len));
      WritePage(up.page);
      return;
    }
  }
}

bool IndexFile::DeleteKey(Tag& tag, uint32_t rec_no, const uint8_t* key) {
  RefreshTag(tag);
  const BlockLock lock(*this, tag.header_block);
  RefreshTag(tag);

  std::vector<PathEntry> path;
  Descend(tag, key, false, path);
  bool ok = AtEntry(path) || StepForward(tag, path);
  while (ok) {
    PathEntry& leaf = path.back();
    const uint8_t* e = Entry(tag, leaf.page, leaf.index);
    if (Compare(tag, e + kEntryHeader, key) != 0) return false;
    if (Get32(e) == rec_no) break;
    ok = StepForward(tag, path);
  }
  if (!ok) return false;

  PathEntry& leaf = path.back();
  const int n = NumEntries(leaf.page);
  const int i = leaf.index;
  const size_t entry = static_cast<size_t>(tag.entry_len);
  uint8_t* base = Entry(tag, leaf.page, 0);
  std::memmove(base + entry * static_cast<size_t>(i), base + entry * static_cast<size_t>(i + 1),
               entry * static_cast<size_t>(n - i - 1));
  // A leaf keeps 0 in the slot after its last entry, or it would read as an inner page.
  std::memset(Entry(tag, leaf.page, n - 1), 0, entry);
  SetNumEntries(leaf.page, n - 1);
  WritePage(leaf.page);
  if (path.size() > 1) {
    if (n - 1 > 0 && i == n - 1) {
      UpdateParentKeys(tag, path, path.size() - 2, Entry(tag, leaf.page, n - 2) + kEntryHeader);
    } else if (n - 1 == 0) {
      RemoveChild(tag, path, path.size() - 2);
    }
  }
  return true;
}

// Drops the (now empty) child at path[level].index from its parent page.
void IndexFile::RemoveChild(Tag& tag, std::vector<PathEntry>& path, size_t level) {
  PathEntry& up = path[level];
  const int n = NumEntries(up.page);
  const int ci = up.index;
  const size_t entry = static_cast<size_t>(tag.entry_len);
  if (n == 0) {
    // The child is the page's only one: the page empties too, unless it is the root.
    if (level > 0) RemoveChild(tag, path, level - 1);
    return;
  }
  uint8_t* base = Entry(tag, up.page, 0);
  if (ci < n) {
    std::memmove(base + entry * static_cast<size_t>(ci), base + entry * static_cast<size_t>(ci + 1),
                 entry * static_cast<size_t>(n - ci));
    std::memset(Entry(tag, up.page, n), 0, entry);
    SetNumEntries(up.page, n - 1);
    WritePage(up.page);
  } else {
    // The trailing child goes: the last keyed child becomes the trailing one, and this
    // page's highest key is now that child's.
    std::vector<uint8_t> highest(Entry(tag, up.page, n - 1) + kEntryHeader,
                                 Entry(tag, up.page, n - 1) + kEntryHeader + tag.key_len);
    std::memset(Entry(tag, up.page, n), 0, entry);
    SetNumEntries(up.page, n - 1);
    WritePage(up.page);
    if (level > 0) UpdateParentKeys(tag, path, level - 1, highest.data());
  }
}

}  // namespace quillbox::dbf
