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

TIndexFile::TIndexFile(TDbfFile* dbf_file) : FDbfFile(dbf_file) {}

TIndexFile::~TIndexFile() { Close(); }

void TIndexFile::Open() {
  SetVirtualLocks(false);
  SetPageOffsetByHeader(false);
  SetHeaderOffset(0);
  OpenFile();
  SetPageSize(kBlockBytes);
  FRecordSize = kBlockBytes;
  SetHeaderSize(kHeaderBytes);
  FNewFile = FileCreated() || FileSize() == 0;
  const uint8_t table_driver = FDbfFile ? FDbfFile->LanguageDriver() : 0;
  if (FNewFile) {
    InitNewFile();
    FCollation = CollationFor(table_driver, Header()[31]);
    return;
  }
  if (FileSize() < kHeaderBytes) {
    throw EDbfError(Format("Invalid index file \"%s\": file too short.", FileName().c_str()));
  }
  const uint8_t index_driver = Header()[31];
  if (table_driver != 0 && index_driver != 0 && table_driver != index_driver) {
    // Keys ordered by another language driver cannot be searched with ours.
    FForceClose = true;
    return;
  }
  FCollation = CollationFor(table_driver, index_driver);
  ReadTags();
}

void TIndexFile::InitNewFile() {
  std::fill(FHeader.begin(), FHeader.end(), 0);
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
  h[31] = FDbfFile ? FDbfFile->LanguageDriver() : 0;
  Put32(h + 32, 4);
  PutDate(h + 44);
  h[529] = 1;
  FTags.clear();
  FSelected = -1;
  TPagedFile::WriteHeader();
  FlushHeader();
}

void TIndexFile::ReadTags() {
  const uint8_t* h = Header();
  if (h[0] != 2) {
    throw EDbfError(
        Format("Invalid index file \"%s\": unsupported version %d.", FileName().c_str(), h[0]));
  }
  if (Get16(h + 20) != 2 || Get16(h + 22) != kPageBytes || h[26] != kTagEntryBytes) {
    throw EDbfError(
        Format("Invalid index file \"%s\": unsupported page layout.", FileName().c_str()));
  }
  const int count = Get16(h + 28);
  if (count > kMaxTags) {
    throw EDbfError(
        Format("Invalid index file \"%s\": %d tags (at most 47).", FileName().c_str(), count));
  }
  FTags.clear();
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = h + 512 + h[26] + kTagEntryBytes * i;
    TTag tag;
    tag.slot = i;
    tag.header_block = Get32(e);
    const char* name = reinterpret_cast<const char*>(e + 4);
    tag.name = Upper(std::string(name, strnlen(name, 11)));
    LoadTag(tag);
    FTags.push_back(std::move(tag));
  }
  FSelected = FTags.empty() ? -1 : 0;
}

void TIndexFile::LoadTag(TTag& tag) {
  TMdxPage header = ReadPage(tag, tag.header_block);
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
  tag.unique = (tag.flags & 0x20) ? iuDistinct : (tag.flags & 0x40) ? iuUnique : iuNormal;
  tag.descending = (tag.flags & 0x08) != 0;
  const char* expr = reinterpret_cast<const char*>(p + 24);
  tag.expression = std::string(expr, strnlen(expr, 220));
  ParseExpression(tag, false);
}

// Key expressions: a field name or several character fields joined by "+". Anything
// else leaves the tag readable but not maintainable.
void TIndexFile::ParseExpression(TTag& tag, bool for_create) {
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
    const TDbfFieldDef* field = plain && FDbfFile ? FDbfFile->GetFieldInfo(name) : nullptr;
    if (field == nullptr) {
      if (!for_create) return;
      if (!plain)
        throw EDbfError(Format("Invalid index expression \"%s\".", tag.expression.c_str()));
      throw EDbfError(Format("Index based on unknown field \"%s\".", name.c_str()));
    }
    switch (field->FieldType) {
      case ftString:
        break;
      case ftSmallint:
      case ftInteger:
      case ftLargeint:
      case ftFloat:
      case ftBoolean:
      case ftDate:
        character = false;
        break;
      default:
        if (!for_create) return;
        throw EDbfError(
            Format("Field \"%s\" is an invalid field type to base index on.", name.c_str()));
    }
    if (!character && names.size() == 1 && for_create) {
      if (field->FieldType == ftBoolean || field->FieldType == ftDate) {
        throw EDbfError("Invalid index type: can only be string or float.");
      }
      // Numeric tags use a packed decimal key that this engine does not write.
      throw EDbfError(Format("Numeric index keys are not supported (\"%s\").", name.c_str()));
    }
    if (!character) {
      if (!for_create) return;
      throw EDbfError(Format("Invalid index expression \"%s\".", tag.expression.c_str()));
    }
    tag.parts.push_back({field->Offset, field->Size});
    total += field->Size;
  }
  if (total == 0) {
    if (!for_create) return;
    throw EDbfError(Format("Index key of \"%s\" is empty.", tag.expression.c_str()));
  }
  if (total > kMaxKeyLength) {
    if (!for_create) return;
    throw EDbfError(Format("Index result for \"%s\" too long, >100 characters (%d).",
                           tag.expression.c_str(), total));
  }
  if (!for_create && (total != tag.key_len || tag.key_type != 'C')) return;
  tag.evaluable = true;
  if (for_create) tag.key_len = total;
}

void TIndexFile::Close() {
  if (!Active()) return;
  Flush();
  for (auto& [block, count] : FLockCounts) {
    UnlockSection(uint64_t{block} * kBlockBytes, kPageBytes);
  }
  FLockCounts.clear();
  FTags.clear();
  FPath.clear();
  FSelected = -1;
  CloseFile();
}

void TIndexFile::Flush() {
  if (Active()) FlushHeader();
}

void TIndexFile::TryExclusive() { TPagedFile::TryExclusive(); }

void TIndexFile::EndExclusive() { TPagedFile::EndExclusive(); }

TIndexFile::TTag& TIndexFile::Selected() {
  if (FSelected < 0 || FSelected >= static_cast<int>(FTags.size())) {
    throw EDbfError("No index tag selected.");
  }
  return FTags[static_cast<size_t>(FSelected)];
}

const TIndexFile::TTag& TIndexFile::Selected() const {
  return const_cast<TIndexFile*>(this)->Selected();
}

void TIndexFile::Damaged(const TTag& tag, const char* what, uint32_t block) const {
  throw EDbfError(Format("Index file \"%s\" is damaged (tag %s, block %u): %s.", FileName().c_str(),
                         tag.name.c_str(), block, what));
}

void TIndexFile::RefreshTag(TTag& tag) {
  if (!NeedLocks()) return;
  TMdxPage header = ReadPage(tag, tag.header_block);
  tag.root = Get32(header.data.data());
}

TIndexFile::TMdxPage TIndexFile::ReadPage(const TTag& tag, uint32_t block) {
  const uint64_t offset = uint64_t{block} * kBlockBytes;
  if (block < kHeaderBytes / kBlockBytes || offset + kPageBytes > FileSize()) {
    Damaged(tag, "page number out of range", block);
  }
  TMdxPage page;
  page.block = block;
  if (ReadBlock(page.data.data(), kPageBytes, offset) != kPageBytes) {
    Damaged(tag, "page cannot be read", block);
  }
  return page;
}

void TIndexFile::WritePage(const TMdxPage& page) {
  const uint64_t offset = uint64_t{page.block} * kBlockBytes;
  const TBlockLock lock(*this, page.block);
  WriteBlock(page.data.data(), kPageBytes, offset);
}

bool TIndexFile::LockBlock(uint32_t block) {
  int& count = FLockCounts[block];
  if (count++ == 0) LockSection(uint64_t{block} * kBlockBytes, kPageBytes, true);
  return true;
}

void TIndexFile::UnlockBlock(uint32_t block) {
  auto it = FLockCounts.find(block);
  if (it == FLockCounts.end()) return;
  if (--it->second == 0) {
    UnlockSection(uint64_t{block} * kBlockBytes, kPageBytes);
    FLockCounts.erase(it);
  }
}

uint32_t TIndexFile::AllocatePage(TTag& tag) {
  const TBlockLock lock(*this, 0);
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
    throw EDbfWriteError("Error while writing occurred; indexes probably corrupted. (Disk full?)");
  }
  FileSize();
  Put32(Header() + 32, block + 2);
  TPagedFile::WriteHeader();
  if (tag.header_block != 0 && tag.header_block != block) {
    uint8_t counter[4];
    ReadBlock(counter, 4, uint64_t{tag.header_block} * kBlockBytes + 4);
    Put32(counter, Get32(counter) + 2);
    WriteBlock(counter, 4, uint64_t{tag.header_block} * kBlockBytes + 4);
  }
  return block;
}

void TIndexFile::WriteTagHeaderRoot(TTag& tag) {
  uint8_t root[4];
  Put32(root, tag.root);
  const TBlockLock lock(*this, tag.header_block);
  WriteBlock(root, 4, uint64_t{tag.header_block} * kBlockBytes);
}

int TIndexFile::NumEntries(const TMdxPage& page) const {
  return static_cast<int>(std::min<uint32_t>(Get32(page.data.data()), 0xFFFF));
}

void TIndexFile::SetNumEntries(TMdxPage& page, int n) const {
  Put32(page.data.data(), static_cast<uint32_t>(n));
}

uint8_t* TIndexFile::Entry(const TTag& tag, TMdxPage& page, int i) const {
  return page.data.data() + kPageHeader + tag.entry_len * i;
}

const uint8_t* TIndexFile::Entry(const TTag& tag, const TMdxPage& page, int i) const {
  return page.data.data() + kPageHeader + tag.entry_len * i;
}

uint32_t TIndexFile::Number(const TTag& tag, const TMdxPage& page, int i) const {
  return Get32(Entry(tag, page, i));
}

void TIndexFile::SetNumber(const TTag& tag, TMdxPage& page, int i, uint32_t value) const {
  Put32(Entry(tag, page, i), value);
}

bool TIndexFile::IsInner(const TTag& tag, const TMdxPage& page) const {
  const int n = NumEntries(page);
  return n < tag.max_entries && Number(tag, page, n) != 0;
}

int TIndexFile::Compare(const TTag& tag, const uint8_t* a, const uint8_t* b) const {
  const int c = CompareKeys(a, b, static_cast<size_t>(tag.key_len), FCollation);
  return tag.descending ? -c : c;
}

// First entry whose key is not less than key (after: greater than key).
int TIndexFile::Bisect(const TTag& tag, const TMdxPage& page, const uint8_t* key,
                       bool after) const {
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

void TIndexFile::Descend(TTag& tag, const uint8_t* key, bool after, std::vector<TPathEntry>& path) {
  path.clear();
  uint32_t block = tag.root;
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) Damaged(tag, "tree too deep or cyclic", block);
    TPathEntry entry{ReadPage(tag, block), 0};
    const int n = NumEntries(entry.page);
    if (n > tag.max_entries) Damaged(tag, "key count larger than a page holds", block);
    entry.index = Bisect(tag, entry.page, key, after);
    const bool inner = IsInner(tag, entry.page);
    if (inner) block = Number(tag, entry.page, entry.index);
    path.push_back(std::move(entry));
    if (!inner) return;
  }
}

void TIndexFile::DescendEdge(TTag& tag, uint32_t block, bool rightmost,
                             std::vector<TPathEntry>& path) {
  for (;;) {
    if (path.size() >= static_cast<size_t>(kMaxDepth)) {
      Damaged(tag, "tree too deep or cyclic", block);
    }
    TPathEntry entry{ReadPage(tag, block), 0};
    const int n = NumEntries(entry.page);
    if (n > tag.max_entries) Damaged(tag, "key count larger than a page holds", block);
    const bool inner = IsInner(tag, entry.page);
    entry.index = rightmost ? (inner ? n : n - 1) : 0;
    if (inner) block = Number(tag, entry.page, entry.index);
    path.push_back(std::move(entry));
    if (!inner) return;
  }
}

bool TIndexFile::AtEntry(const std::vector<TPathEntry>& path) const {
  if (path.empty()) return false;
  const TPathEntry& leaf = path.back();
  return leaf.index >= 0 && leaf.index < NumEntries(leaf.page);
}

// Moves to the next key in order; steps over empty leaves. A budget of page visits
// bounds the walk on a damaged (cyclic) tree.
bool TIndexFile::StepForward(TTag& tag, std::vector<TPathEntry>& path) {
  if (path.empty()) return false;
  size_t budget = FileSize() / kBlockBytes + 2 * kMaxDepth;
  TPathEntry& leaf = path.back();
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
      TPathEntry& up = path[level];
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

bool TIndexFile::StepBackward(TTag& tag, std::vector<TPathEntry>& path) {
  if (path.empty()) return false;
  size_t budget = FileSize() / kBlockBytes + 2 * kMaxDepth;
  TPathEntry& leaf = path.back();
  if (leaf.index > 0 && leaf.index - 1 < NumEntries(leaf.page)) {
    --leaf.index;
    return true;
  }
  while (budget-- > 0) {
    size_t level = path.size() - 1;
    bool found = false;
    while (level > 0) {
      --level;
      TPathEntry& up = path[level];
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

bool TIndexFile::SearchKey(const uint8_t* key, TSearchKeyType search_type) {
  TTag& tag = Selected();
  RefreshTag(tag);
  std::vector<TPathEntry> path;
  Descend(tag, key, false, path);
  bool ok = AtEntry(path) || StepForward(tag, path);
  if (ok && search_type == stEqual) {
    ok = Compare(tag, Entry(tag, path.back().page, path.back().index) + kEntryHeader, key) == 0;
  } else if (ok && search_type == stGreater) {
    while (ok &&
           Compare(tag, Entry(tag, path.back().page, path.back().index) + kEntryHeader, key) == 0) {
      ok = StepForward(tag, path);
    }
  }
  if (!ok) return false;
  FPath = std::move(path);
  FPos = posValid;
  return true;
}

int TIndexFile::MatchKey(const uint8_t* key) {
  if (FPos == posBof) return 1;
  if (FPos == posEof || !AtEntry(FPath)) return -1;
  const TTag& tag = Selected();
  const int c = Compare(tag, key, Entry(tag, FPath.back().page, FPath.back().index) + kEntryHeader);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void TIndexFile::First() {
  TTag& tag = Selected();
  RefreshTag(tag);
  FPath.clear();
  DescendEdge(tag, tag.root, false, FPath);
  FPath.back().index = -1;
  FPos = posBof;
}

void TIndexFile::Last() {
  TTag& tag = Selected();
  RefreshTag(tag);
  FPath.clear();
  DescendEdge(tag, tag.root, true, FPath);
  FPath.back().index = NumEntries(FPath.back().page);
  FPos = posEof;
}

bool TIndexFile::Next() {
  TTag& tag = Selected();
  if (FPos == posEof) return false;
  if (FPos == posBof && FPath.empty()) First();
  const bool ok = StepForward(tag, FPath);
  FPos = ok ? posValid : posEof;
  return ok;
}

bool TIndexFile::Prev() {
  TTag& tag = Selected();
  if (FPos == posBof) return false;
  if (FPos == posEof && FPath.empty()) Last();
  const bool ok = StepBackward(tag, FPath);
  FPos = ok ? posValid : posBof;
  return ok;
}

uint32_t TIndexFile::PhysicalRecNo() const {
  if (FPos != posValid || !AtEntry(FPath)) return 0;
  return Number(Selected(), FPath.back().page, FPath.back().index);
}

std::vector<std::string> TIndexFile::GetIndexNames() const {
  std::vector<std::string> names;
  for (const TTag& tag : FTags) names.push_back(tag.name);
  return names;
}

int TIndexFile::IndexOf(const std::string& tag_name) const {
  const std::string wanted = Upper(tag_name);
  for (size_t i = 0; i < FTags.size(); ++i) {
    if (FTags[i].name == wanted) return static_cast<int>(i);
  }
  return -1;
}

void TIndexFile::SetIndexName(const std::string& tag_name) {
  const int i = IndexOf(tag_name);
  if (i < 0) throw EDbfError(Format("Index tag \"%s\" not found.", tag_name.c_str()));
  if (i != FSelected) {
    FSelected = i;
    FPath.clear();
    FPos = posBof;
  }
}

std::string TIndexFile::IndexName() const {
  return FSelected >= 0 ? FTags[static_cast<size_t>(FSelected)].name : std::string();
}

bool TIndexFile::GetIndexInfo(const std::string& tag_name, TDbfIndexDef* def) const {
  const int i = IndexOf(tag_name);
  if (i < 0) return false;
  const TTag& tag = FTags[static_cast<size_t>(i)];
  def->IndexFile = tag.name;
  def->SortField = tag.expression;
  def->Options = 0;
  if (tag.unique == iuDistinct) def->Options |= ixPrimary;
  if (tag.unique == iuUnique) def->Options |= ixUnique;
  if (tag.descending) def->Options |= ixDescending;
  return true;
}

int TIndexFile::KeyLength() const { return Selected().key_len; }
char TIndexFile::KeyType() const { return Selected().key_type; }
std::string TIndexFile::Expression() const { return Selected().expression; }

std::vector<uint8_t> TIndexFile::KeyOf(const TTag& tag, const uint8_t* record) const {
  std::vector<uint8_t> key;
  key.reserve(static_cast<size_t>(tag.key_len));
  for (const TKeyPart& part : tag.parts) {
    key.insert(key.end(), record + part.offset, record + part.offset + part.width);
  }
  key.resize(static_cast<size_t>(tag.key_len), ' ');
  return key;
}

std::vector<uint8_t> TIndexFile::ExtractKey(const uint8_t* record) {
  const TTag& tag = Selected();
  RequireEvaluable(tag);
  return KeyOf(tag, record);
}

void TIndexFile::RequireEvaluable(const TTag& tag) const {
  if (!tag.evaluable) {
    throw EDbfError(Format("Index tag %s on \"%s\" cannot be maintained by this program.",
                           tag.name.c_str(), tag.expression.c_str()));
  }
}

std::vector<std::pair<std::string, uint32_t>> TIndexFile::DumpKeys() {
  std::vector<std::pair<std::string, uint32_t>> out;
  First();
  while (Next()) {
    const TTag& tag = Selected();
    const uint8_t* e = Entry(tag, FPath.back().page, FPath.back().index);
    out.emplace_back(std::string(reinterpret_cast<const char*>(e + kEntryHeader),
                                 static_cast<size_t>(tag.key_len)),
                     Get32(e));
  }
  return out;
}

void TIndexFile::CreateIndex(const std::string& expression, const std::string& tag_name,
                             TIndexOptions options) {
  CheckExclusiveAccess();
  TTag tag;
  tag.name = Upper(tag_name).substr(0, 10);
  tag.expression = Upper(Trim(expression)).substr(0, 219);
  tag.key_type = 'C';
  ParseExpression(tag, true);
  if (FTags.size() >= static_cast<size_t>(kMaxTags)) {
    throw EDbfError("Can not create index: too many indexes in file.");
  }
  tag.slot = static_cast<int>(FTags.size());
  tag.entry_len = EntryLengthFor(tag.key_len);
  tag.max_entries = (static_cast<int>(kPageBytes) - kPageHeader) / tag.entry_len;
  tag.descending = (options & ixDescending) != 0;
  tag.flags = 0x10;
  if (tag.descending) tag.flags |= 0x08;
  if (options & ixPrimary) {
    tag.flags |= 0x60;
    tag.unique = iuDistinct;
  } else if (options & ixUnique) {
    tag.flags |= 0x40;
    tag.unique = iuUnique;
  }

  try {
    AddTag(tag, options);
  } catch (const EDbfError&) {
    DropLastTag(tag.slot);
    throw;
  }
}

void TIndexFile::AddTag(TTag& tag, TIndexOptions options) {
  uint8_t* e = Header() + kTagTableOffset + kTagEntryBytes * tag.slot;
  std::memset(e, 0, kTagEntryBytes);
  std::memcpy(e + 4, tag.name.data(), tag.name.size());
  e[15] = (options & ixExpression) ? 0x00 : 0x10;
  e[19] = 2;
  e[20] = static_cast<uint8_t>(tag.key_type);
  TPagedFile::WriteHeader();
  tag.header_block = AllocatePage(tag);
  Put32(e, tag.header_block);
  Put16(Header() + 28, static_cast<uint16_t>(FTags.size() + 1));
  TPagedFile::WriteHeader();

  tag.root = AllocatePage(tag);
  TMdxPage header;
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
  p[23] = (options & ixPrimary) ? 0x21 : (options & ixUnique) ? 0x01 : 0x00;
  std::memcpy(p + 24, tag.expression.data(), tag.expression.size());
  p[246] = 1;
  WritePage(header);
  FTags.push_back(tag);
  FSelected = static_cast<int>(FTags.size()) - 1;
  FPath.clear();
  FPos = posBof;
  if (WriteError()) throw EDbfWriteError("Error while writing occurred. (Disk full?)");
}

void TIndexFile::PackIndex(const std::string& tag_name) {
  SetIndexName(tag_name);
  const int slot = Selected().slot;
  try {
    FillTag(Selected());
  } catch (const EDbfError&) {
    DropLastTag(slot);
    throw;
  }
}

void TIndexFile::FillTag(TTag& tag) {
  RequireEvaluable(tag);
  // Clearing keeps the tag's root page and empties it.
  TMdxPage root;
  root.block = tag.root;
  ReadPage(tag, tag.root);
  WritePage(root);
  std::vector<uint8_t> record(FDbfFile->RecordBufferSize());
  const uint32_t count = FDbfFile->GetRecordCount();
  for (uint32_t n = 1; n <= count; ++n) {
    if (!FDbfFile->ReadRecordAt(n, record.data())) break;
    InsertRecordKey(tag, n, record.data(), false);
  }
  FLastError.clear();
  if (WriteError()) throw EDbfWriteError("Error while writing occurred. (Disk full?)");
}

// A tag left half made or half filled must not stay in the file: the next open would
// take it as complete and never find the records it lacks. Only the newest tag can be
// taken back; its pages stay allocated, as pages are never reused.
void TIndexFile::DropLastTag(int slot) {
  const int count = Get16(Header() + 28);
  if (slot < 0 || slot >= kMaxTags || (count != slot && count != slot + 1)) return;
  std::memset(Header() + kTagTableOffset + kTagEntryBytes * slot, 0, kTagEntryBytes);
  Put16(Header() + 28, static_cast<uint16_t>(slot));
  ResetError();
  TPagedFile::WriteHeader();
  FlushHeader();
  if (FTags.size() > static_cast<size_t>(slot)) FTags.resize(static_cast<size_t>(slot));
  FSelected = FTags.empty() ? -1 : 0;
  FPath.clear();
  FPos = posBof;
}

bool TIndexFile::InsertRecordKey(TTag& tag, uint32_t rec_no, const uint8_t* record,
                                 bool ignore_deleted) {
  if (tag.unique == iuDistinct && !ignore_deleted && record[0] == '*') return true;
  RequireEvaluable(tag);
  const std::vector<uint8_t> key = KeyOf(tag, record);
  return InsertKey(tag, rec_no, key.data());
}

void TIndexFile::DeleteRecordKey(TTag& tag, uint32_t rec_no, const uint8_t* record) {
  RequireEvaluable(tag);
  const std::vector<uint8_t> key = KeyOf(tag, record);
  DeleteKey(tag, rec_no, key.data());
}

bool TIndexFile::Insert(uint32_t rec_no, const uint8_t* record) {
  for (size_t i = 0; i < FTags.size(); ++i) {
    if (!InsertRecordKey(FTags[i], rec_no, record, false)) {
      for (size_t j = 0; j < i; ++j) DeleteRecordKey(FTags[j], rec_no, record);
      return false;
    }
  }
  return true;
}

void TIndexFile::Delete(uint32_t rec_no, const uint8_t* record) {
  for (TTag& tag : FTags) DeleteRecordKey(tag, rec_no, record);
}

bool TIndexFile::Update(uint32_t rec_no, const uint8_t* old_record, const uint8_t* new_record) {
  for (size_t i = 0; i < FTags.size(); ++i) {
    TTag& tag = FTags[i];
    RequireEvaluable(tag);
    const std::vector<uint8_t> old_key = KeyOf(tag, old_record);
    const std::vector<uint8_t> new_key = KeyOf(tag, new_record);
    if (Compare(tag, old_key.data(), new_key.data()) == 0) continue;
    DeleteKey(tag, rec_no, old_key.data());
    if (!InsertRecordKey(tag, rec_no, new_record, false)) {
      const std::string error = FLastError;
      InsertRecordKey(tag, rec_no, old_record, false);
      for (size_t j = 0; j < i; ++j) {
        TTag& done = FTags[j];
        const std::vector<uint8_t> a = KeyOf(done, old_record);
        const std::vector<uint8_t> b = KeyOf(done, new_record);
        if (Compare(done, a.data(), b.data()) == 0) continue;
        DeleteKey(done, rec_no, b.data());
        InsertRecordKey(done, rec_no, old_record, false);
      }
      FLastError = error;
      return false;
    }
  }
  return true;
}

void TIndexFile::RecordDeleted(uint32_t rec_no, const uint8_t* record) {
  for (TTag& tag : FTags) {
    if (tag.unique == iuDistinct) DeleteRecordKey(tag, rec_no, record);
  }
}

bool TIndexFile::RecordRecalled(uint32_t rec_no, const uint8_t* record) {
  for (TTag& tag : FTags) {
    if (tag.unique == iuDistinct && !InsertRecordKey(tag, rec_no, record, true)) return false;
  }
  return true;
}

void TIndexFile::InsertError() {
  std::string error = std::move(FLastError);
  FLastError.clear();
  throw EDbfError(error);
}

bool TIndexFile::InsertKey(TTag& tag, uint32_t rec_no, const uint8_t* key) {
  RefreshTag(tag);
  // Writers of one tag take its header page for the whole change, so that two
  // processes never split the same pages at once.
  const TBlockLock lock(*this, tag.header_block);
  RefreshTag(tag);

  const bool after = tag.unique == iuNormal;
  std::vector<TPathEntry> path;
  TMdxPage page = ReadPage(tag, tag.root);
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
    if (tag.unique != iuNormal && i < count &&
        Compare(tag, Entry(tag, page, i) + kEntryHeader, key) == 0) {
      if (tag.unique == iuUnique) return true;
      std::string shown(reinterpret_cast<const char*>(key), static_cast<size_t>(tag.key_len));
      shown.erase(shown.find_last_not_of(' ') + 1);
      FLastError = Format(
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

void TIndexFile::SplitPage(TTag& tag, std::vector<TPathEntry>& path, TMdxPage& page,
                           const uint8_t* key, bool after) {
  if (path.empty()) {
    TMdxPage root;
    root.block = AllocatePage(tag);
    SetNumEntries(root, 0);
    SetNumber(tag, root, 0, page.block);
    WritePage(root);
    tag.root = root.block;
    WriteTagHeaderRoot(tag);
    path.push_back({root, 0});
  }
  TPathEntry& parent = path.back();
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
  TMdxPage split;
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
  TMdxPage& q = parent.page;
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

void TIndexFile::UpdateParentKeys(const TTag& tag, std::vector<TPathEntry>& path, size_t level,
                                  const uint8_t* key) {
  for (size_t l = level + 1; l-- > 0;) {
    TPathEntry& up = path[l];
    if (up.index < NumEntries(up.page)) {
      std::memcpy(Entry(tag, up.page, up.index) + kEntryHeader, key,
                  static_cast<size_t>(tag.key_len));
      WritePage(up.page);
      return;
    }
  }
}

bool TIndexFile::DeleteKey(TTag& tag, uint32_t rec_no, const uint8_t* key) {
  RefreshTag(tag);
  const TBlockLock lock(*this, tag.header_block);
  RefreshTag(tag);

  std::vector<TPathEntry> path;
  Descend(tag, key, false, path);
  bool ok = AtEntry(path) || StepForward(tag, path);
  while (ok) {
    TPathEntry& leaf = path.back();
    const uint8_t* e = Entry(tag, leaf.page, leaf.index);
    if (Compare(tag, e + kEntryHeader, key) != 0) return false;
    if (Get32(e) == rec_no) break;
    ok = StepForward(tag, path);
  }
  if (!ok) return false;

  TPathEntry& leaf = path.back();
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
void TIndexFile::RemoveChild(TTag& tag, std::vector<TPathEntry>& path, size_t level) {
  TPathEntry& up = path[level];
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
