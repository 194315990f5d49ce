/*
 * Keeps the tags of an index file in step with the records of its table, and reads, writes, locks
 * and hands out the file's pages. A record change arrives as raw record bytes; each tag makes its
 * key from them, and a short-lived MdxTree changes that tag's tree. A refused key returns false
 * and leaves its reason in last_error_, which InsertError throws. Searches and walks share one
 * cursor on the selected tag, so it is reset when the selection changes. Open has to come first,
 * as it sets the page layout, the collation and the catalogue the rest works with.
 */
#include "dbf/index_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <set>

#include "dbf/dbf_error.h"
#include "dbf/dbf_file.h"
#include "dbf/little_endian.h"
#include "dbf/mdx_tree.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

// tm_year counts from 1900 and tm_mon from 0: the year 2024 is stored as 124, and March, month 2,
// as 3.
void PutDate(std::span<uint8_t> date) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  date[0] = static_cast<uint8_t>(tm.tm_year);
  date[1] = static_cast<uint8_t>(tm.tm_mon + 1);
  date[2] = static_cast<uint8_t>(tm.tm_mday);
}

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
  // An existing file of zero length is set up like one just created.
  new_file_ = FileCreated() || FileSize() == 0;
  const uint8_t table_driver = dbf_file_ ? dbf_file_->LanguageDriver() : 0;
  if (new_file_) {
    InitNewFile();
    collation_ = CollationFor(table_driver, Header()[mdx_header::kLanguageDriver]);
    return;
  }
  if (FileSize() < kHeaderBytes) {
    throw DbfError(Format("Invalid index file \"%s\": file too short.", FileName().c_str()));
  }
  const uint8_t index_driver = Header()[mdx_header::kLanguageDriver];
  // A driver of 0 on either side goes with anything; just two different nonzero drivers are a
  // conflict.
  if (table_driver != 0 && index_driver != 0 && table_driver != index_driver) {
    // Keys ordered by another language driver cannot be searched with ours.
    force_close_ = true;
    return;
  }
  collation_ = CollationFor(table_driver, index_driver);
  catalogue_.Read();
  selected_ = catalogue_.Tags().empty() ? -1 : 0;
}

void IndexFile::InitNewFile() {
  const std::span<uint8_t> h = Header();
  std::fill(h.begin(), h.end(), 0);
  h[mdx_header::kVersion] = mdx_header::kVersionValue;
  PutDate(h.subspan(mdx_header::kCreated, 3));
  std::string base = FileName();
  // The directory is cut off before the extension: "/data.d/users" gives "users", whereas cutting
  // at the dot first would leave "data".
  if (const size_t slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  // The header was zeroed above, so a short name is followed by zeros; a long one is cut to the
  // field.
  std::memcpy(h.data() + mdx_header::kTableName, base.data(),
              std::min(base.size(), mdx_header::kTableNameSize));
  StoreLe16(h, mdx_header::kBlockSize, mdx_header::kBlockSizeValue);
  StoreLe16(h, mdx_header::kPageSize, MdxPage::kSize);
  h[mdx_header::kProductionFlag] = 1;
  h[mdx_header::kTagSlots] = mdx_header::kDeclaredTagSlots;
  h[mdx_header::kTagEntryLength] = tag_entry::kSize;
  StoreLe16(h, mdx_header::kTagsInUse, 0);
  h[mdx_header::kLanguageDriver] = dbf_file_ ? dbf_file_->LanguageDriver() : 0;
  StoreLe32(h, mdx_header::kBlocksInUse, kHeaderBytes / kBlockBytes);
  PutDate(h.subspan(mdx_header::kRebuilt, 3));
  h[mdx_header::kMarker] = 1;
  catalogue_.Clear();
  selected_ = -1;
  PagedFile::WriteHeader();
  FlushHeader();
}

// A second call does nothing, so the destructor may follow an explicit Close. The header is
// flushed while the block locks are still held, and the file itself is closed last.
void IndexFile::Close() {
  if (!Active()) return;
  FlushHeaderOnClose();
  // A block has one section lock whatever its count, so one unlock per entry is enough.
  for (auto& [block, count] : lock_counts_) {
    UnlockSection(uint64_t{block} * kBlockBytes, MdxPage::kSize);
  }
  lock_counts_.clear();
  catalogue_.Clear();
  cursor_.Reset();
  selected_ = -1;
  CloseFile();
}

MdxTag& IndexFile::Selected() {
  std::vector<MdxTag>& tags = catalogue_.Tags();
  if (selected_ < 0 || selected_ >= static_cast<int>(tags.size())) {
    throw DbfError("No index tag selected.");
  }
  return tags[static_cast<size_t>(selected_)];
}

const MdxTag& IndexFile::Selected() const { return const_cast<IndexFile*>(this)->Selected(); }

void IndexFile::Damaged(const MdxTag& tag, const char* what, uint32_t block) const {
  throw DbfError(Format("Index file \"%s\" is damaged (tag %s, block %u): %s.", FileName().c_str(),
                        tag.name.c_str(), block, what));
}

int IndexFile::Compare(const MdxTag& tag, const uint8_t* a, const uint8_t* b) const {
  const int c = CompareKeys(a, b, static_cast<size_t>(tag.keys.key_len), collation_);
  // Flipping the sign lets callers work in tag order without a case of their own: in a descending
  // tag the key that collates higher comes first.
  return tag.descending ? -c : c;
}

// In shared use another process may have given the tag a new root.
void IndexFile::RefreshTag(MdxTag& tag) {
  if (!NeedLocks()) return;
  const MdxPage header = ReadPage(tag, tag.header_block);
  tag.root = LoadLe32(header.Bytes(), tag_header::kRoot);
}

MdxPage IndexFile::ReadPage(const MdxTag& tag, uint32_t block) {
  const uint64_t offset = uint64_t{block} * kBlockBytes;
  // The offset is worked out in 64 bits, so a huge block number from a damaged page cannot wrap
  // round into the file. Blocks inside the file header are refused too, since AllocatePage gives
  // out none there.
  if (block < kHeaderBytes / kBlockBytes || offset + MdxPage::kSize > FileSize()) {
    Damaged(tag, "page number out of range", block);
  }
  MdxPage page(block, tag.keys);
  if (ReadBlock(page.Bytes().data(), MdxPage::kSize, offset) != MdxPage::kSize) {
    Damaged(tag, "page cannot be read", block);
  }
  return page;
}

void IndexFile::WritePage(const MdxPage& page) {
  const BlockLock lock(*this, page.Block());
  WriteBlock(page.Bytes().data(), MdxPage::kSize, uint64_t{page.Block()} * kBlockBytes);
}

void IndexFile::LockBlock(uint32_t block) {
  // Locks are counted because a block may already be held when WritePage locks it again. Just the
  // first lock and the last unlock reach the file: after two locks and one unlock the section is
  // still locked.
  int& count = lock_counts_[block];
  if (count++ == 0) LockSection(uint64_t{block} * kBlockBytes, MdxPage::kSize, true);
}

void IndexFile::UnlockBlock(uint32_t block) {
  auto it = lock_counts_.find(block);
  // There is no lock to release, for instance because Close has already dropped them.
  if (it == lock_counts_.end()) return;
  if (--it->second == 0) {
    UnlockSection(uint64_t{block} * kBlockBytes, MdxPage::kSize);
    lock_counts_.erase(it);
  }
}

uint32_t IndexFile::AllocatePage(MdxTag& tag) {
  // Block 0 stays locked until the return, so that two processes cannot take the same block number
  // or lose each other's additions to the counts.
  const BlockLock lock(*this, 0);
  if (NeedLocks()) {
    // Another process may have added pages since the header was read, so the count is taken from
    // the file again.
    ReadBlock(Header().data() + mdx_header::kBlocksInUse, 4, mdx_header::kBlocksInUse);
  }
  // Pages are never freed, so a count below the end of the file is damage: taking it
  // would overwrite pages in use.
  const uint64_t end_block = (FileSize() + kBlockBytes - 1) / kBlockBytes;
  // The larger value wins: a count of 40 in a file that ends within its 44th block gives block 44,
  // the first one past the end.
  const uint32_t block = static_cast<uint32_t>(
      std::max<uint64_t>(LoadLe32(Header(), mdx_header::kBlocksInUse), end_block));
  // The upper bound keeps the byte offset of the page within a signed 32-bit number.
  if (block < kHeaderBytes / kBlockBytes || block > 0x7FFFFFFF / kBlockBytes) {
    Damaged(tag, "blocks-in-use count out of range", block);
  }
  // Extend the file first, so that the page is in range for every reader and a full
  // disk stops the change before anything points at the new page.
  static const std::array<uint8_t, MdxPage::kSize> kZeros{};
  try {
    WriteBlock(kZeros.data(), MdxPage::kSize, uint64_t{block} * kBlockBytes);
  } catch (const DbfWriteError&) {
    FileSize();
    throw DbfWriteError(kIndexWriteFailed);
  }
  FileSize();
  constexpr uint32_t kBlocksPerPage = MdxPage::kSize / kBlockBytes;
  StoreLe32(Header(), mdx_header::kBlocksInUse, block + kBlocksPerPage);
  PagedFile::WriteHeader();
  // A tag with no header page yet, or whose header is the very page just taken, has no stored
  // counter to raise. The counter goes up in blocks, like the count in the file header.
  if (tag.header_block != 0 && tag.header_block != block) {
    const uint64_t at = uint64_t{tag.header_block} * kBlockBytes + tag_header::kPageCounter;
    std::array<uint8_t, 4> counter{};
    ReadBlock(counter.data(), counter.size(), at);
    StoreLe32(counter, 0, LoadLe32(counter, 0) + kBlocksPerPage);
    WriteBlock(counter.data(), counter.size(), at);
  }
  return block;
}

// Writes just the four root bytes, so that the rest of the tag header, such as the page counter,
// stays as it is in the file. tag.root must already hold the new root; in shared use RefreshTag
// reads it back from here.
void IndexFile::WriteTagHeaderRoot(MdxTag& tag) {
  std::array<uint8_t, 4> root{};
  StoreLe32(root, 0, tag.root);
  const BlockLock lock(*this, tag.header_block);
  WriteBlock(root.data(), root.size(),
             uint64_t{tag.header_block} * kBlockBytes + tag_header::kRoot);
}

void IndexFile::CreateIndex(const std::string& expression, const std::string& tag_name,
                            IndexOptions options) {
  CheckExclusiveAccess();
  MdxTag tag;
  tag.name = Upper(tag_name).substr(0, 10);
  // The text is cut before it is parsed, so the key is made from the same text that the tag
  // carries.
  tag.expression = Upper(Trim(expression)).substr(0, 219);
  tag.key_type = 'C';
  tag.key_expression = IndexExpression::Parse(tag.expression, dbf_file_);
  tag.evaluable = true;
  // This check and the parse come before catalogue_.Add, so a refusal by either leaves nothing to
  // undo.
  if (catalogue_.Tags().size() >= static_cast<size_t>(kMaxTags)) {
    throw DbfError("Can not create index: too many indexes in file.");
  }
  tag.slot = static_cast<int>(catalogue_.Tags().size());
  tag.keys = LayoutFor(tag.key_expression.KeyLength());
  tag.descending = options.Has(IndexOption::Descending);
  tag.flags = tag_header::kCharacterKey;
  if (tag.descending) tag.flags |= tag_header::kDescending;
  // Primary wins when both options are set. It sets both flag bits and makes the tag distinct;
  // Unique alone sets one bit.
  if (options & IndexOption::Primary) {
    tag.flags |= tag_header::kUnique | tag_header::kDistinct;
    tag.unique = IndexUniqueType::Distinct;
  } else if (options & IndexOption::Unique) {
    tag.flags |= tag_header::kUnique;
    tag.unique = IndexUniqueType::Unique;
  }

  try {
    catalogue_.Add(tag, options);
    selected_ = static_cast<int>(catalogue_.Tags().size()) - 1;
    cursor_.Reset();
  } catch (const DbfError&) {
    DropLastTag(tag.slot);
    throw;
  }
}

void IndexFile::PackIndex(const std::string& tag_name) {
  SetIndexName(tag_name);
  // Noted before the refill, because the handler needs it after FillTag has failed.
  const int slot = Selected().slot;
  try {
    FillTag(Selected());
  } catch (const DbfError&) {
    DropLastTag(slot);
    throw;
  }
}

// Rebuilds the tree from the table in record order. A refused key is skipped and not reported:
// when two live records clash in a distinct tag, the lower record number keeps the entry. The
// message this leaves is cleared at the end, so that it cannot turn up with a later error.
void IndexFile::FillTag(MdxTag& tag) {
  tag.RequireEvaluable();
  MdxTree(*this, tag).Clear();
  std::vector<uint8_t> record(dbf_file_->RecordBufferSize());
  const uint32_t count = dbf_file_->GetRecordCount();
  for (uint32_t n = 1; n <= count; ++n) {
    if (!dbf_file_->ReadRecordAt(n, record.data())) break;
    InsertRecordKey(tag, n, record.data(), false);
  }
  last_error_.clear();
}

// Runs while another error is on its way out, which says more than a failure here.
void IndexFile::DropLastTag(int slot) {
  try {
    catalogue_.DropLast(slot);
  } catch (const DbfWriteError&) {
  }
  // The selection may have been the dropped tag, so it goes back to the first tag, or to none.
  selected_ = catalogue_.Tags().empty() ? -1 : 0;
  cursor_.Reset();
}

// Returns true as well when a deleted record is passed over, so that callers do not take it for a
// refusal. RecordRecalled sets ignore_deleted, since its record would get no key here if the bytes
// still carried the deletion mark.
bool IndexFile::InsertRecordKey(MdxTag& tag, uint32_t rec_no, const uint8_t* record,
                                bool ignore_deleted) {
  // A distinct tag keeps no key for a deleted record.
  if (tag.unique == IndexUniqueType::Distinct && !ignore_deleted && record[0] == '*') return true;
  const std::vector<uint8_t> key = tag.KeyOf(record);
  return MdxTree(*this, tag).Insert(rec_no, key.data(), &last_error_);
}

void IndexFile::DeleteRecordKey(MdxTag& tag, uint32_t rec_no, const uint8_t* record) {
  const std::vector<uint8_t> key = tag.KeyOf(record);
  MdxTree(*this, tag).Delete(rec_no, key.data());
}

// A tag that cannot make its key is found before any other tag is changed, so that a
// refused change leaves the whole file as it was.
void IndexFile::RequireEvaluableTags(bool distinct_only) const {
  // RecordDeleted and RecordRecalled pass distinct_only because they touch no other tags.
  for (const MdxTag& tag : catalogue_.Tags()) {
    if (!distinct_only || tag.unique == IndexUniqueType::Distinct) tag.RequireEvaluable();
  }
}

// Adds the record to one tag after another. If the third tag refuses, the entries just made in the
// first two are taken out again, and last_error_ keeps the reason for InsertError.
bool IndexFile::Insert(uint32_t rec_no, const uint8_t* record) {
  RequireEvaluableTags();
  std::vector<MdxTag>& tags = catalogue_.Tags();
  for (size_t i = 0; i < tags.size(); ++i) {
    if (!InsertRecordKey(tags[i], rec_no, record, false)) {
      for (size_t j = 0; j < i; ++j) DeleteRecordKey(tags[j], rec_no, record);
      return false;
    }
  }
  return true;
}

// The keys are made from the record given, so it must hold the bytes that were indexed, not newer
// ones.
void IndexFile::Delete(uint32_t rec_no, const uint8_t* record) {
  RequireEvaluableTags();
  for (MdxTag& tag : catalogue_.Tags()) DeleteRecordKey(tag, rec_no, record);
}

bool IndexFile::Update(uint32_t rec_no, const uint8_t* old_record, const uint8_t* new_record) {
  RequireEvaluableTags();
  std::vector<MdxTag>& tags = catalogue_.Tags();
  for (size_t i = 0; i < tags.size(); ++i) {
    MdxTag& tag = tags[i];
    const std::vector<uint8_t> old_key = tag.KeyOf(old_record);
    const std::vector<uint8_t> new_key = tag.KeyOf(new_record);
    // An equal key keeps its entry. The rollback below repeats this test to tell which tags were
    // changed.
    if (Compare(tag, old_key.data(), new_key.data()) == 0) continue;
    MdxTree(*this, tag).Delete(rec_no, old_key.data());
    if (!InsertRecordKey(tag, rec_no, new_record, false)) {
      // Putting the old entries back can write last_error_ too, which would hide the refusal that
      // matters.
      const std::string error = last_error_;
      InsertRecordKey(tag, rec_no, old_record, false);
      // Say tag 0 kept its key, tag 1 changed and tag 2 refused: tag 2 has its old key back by
      // now, tag 1 swaps new for old here, and tag 0 is skipped.
      for (size_t j = 0; j < i; ++j) {
        MdxTag& done = tags[j];
        const std::vector<uint8_t> a = done.KeyOf(old_record);
        const std::vector<uint8_t> b = done.KeyOf(new_record);
        if (Compare(done, a.data(), b.data()) == 0) continue;
        MdxTree(*this, done).Delete(rec_no, b.data());
        InsertRecordKey(done, rec_no, old_record, false);
      }
      last_error_ = error;
      return false;
    }
  }
  return true;
}

void IndexFile::RecordDeleted(uint32_t rec_no, const uint8_t* record) {
  RequireEvaluableTags(true);
  for (MdxTag& tag : catalogue_.Tags()) {
    // Tags of the other kinds keep their entries for deleted records, in line with
    // InsertRecordKey.
    if (tag.unique == IndexUniqueType::Distinct) DeleteRecordKey(tag, rec_no, record);
  }
}

bool IndexFile::RecordRecalled(uint32_t rec_no, const uint8_t* record) {
  RequireEvaluableTags(true);
  for (MdxTag& tag : catalogue_.Tags()) {
    if (tag.unique == IndexUniqueType::Distinct && !InsertRecordKey(tag, rec_no, record, true))
      return false;
  }
  return true;
}

// Tells whether an entry still holds by making the key again from the record in the table. It does
// not hold when the record cannot be read, is deleted in a distinct tag, or now gives another key.
bool IndexFile::HoldsKey(const MdxTag& tag, uint32_t rec_no, const uint8_t* key) {
  std::vector<uint8_t> record(dbf_file_->RecordBufferSize());
  if (!dbf_file_->ReadRecordAt(rec_no, record.data())) return false;
  if (tag.unique == IndexUniqueType::Distinct && record[0] == '*') return false;
  return Compare(tag, tag.KeyOf(record.data()).data(), key) == 0;
}

// Looks for clashes in the distinct tags without changing any tree, so it can be asked before the
// record is written. A deleted record passes at once, as those tags keep no key for it.
bool IndexFile::AcceptsKeys(uint32_t rec_no, const uint8_t* record) {
  if (record[0] == '*') return true;
  for (MdxTag& tag : catalogue_.Tags()) {
    if (tag.unique != IndexUniqueType::Distinct) continue;
    const std::vector<uint8_t> key = tag.KeyOf(record);
    RefreshTag(tag);
    MdxTree tree(*this, tag);
    TreePath path;
    tree.Descend(key.data(), false, path);
    // No entry lies at or after the key, so nobody holds it in this tag.
    if (!MdxTree::AtEntry(path) && !tree.StepForward(path)) continue;
    const PathEntry& at = path.back();
    if (tree.Compare(at.page.Key(at.index), key.data()) != 0) continue;
    const uint32_t holder = at.page.Number(at.index);
    // The record's own entry is no clash, and neither is a stale one whose record has since moved
    // to another key.
    if (holder != rec_no && HoldsKey(tag, holder, key.data())) {
      last_error_ = KeyViolationMessage(tag, holder, key.data());
      return false;
    }
  }
  return true;
}

void IndexFile::CheckTrees() {
  // One set serves the whole file, so a page shared by two tags is found. The tag headers are
  // claimed in a loop of their own first; otherwise a tree running into the header of a later tag
  // would be noticed only at that tag.
  std::set<uint32_t> used;
  for (MdxTag& tag : catalogue_.Tags()) {
    RefreshTag(tag);
    if (!ClaimPage(used, tag.header_block)) Damaged(tag, "page used twice", tag.header_block);
  }
  for (MdxTag& tag : catalogue_.Tags()) MdxTree(*this, tag).CheckWhole(used);
}

size_t IndexFile::Reconcile() {
  // Entries that a search cannot reach would be added again as missing; a tree in that
  // state is refused instead.
  CheckTrees();
  size_t changed = 0;
  for (MdxTag& tag : catalogue_.Tags()) changed += ReconcileTag(tag);
  // The path held by the cursor may show pages as they were before the changes.
  cursor_.Reset();
  return changed;
}

size_t IndexFile::ReconcileTag(MdxTag& tag) {
  // DumpKeys walks the selected tag, so this one is selected for the dump and the old choice is
  // put back. The entries are copied out first because the deletions below would upset a walk in
  // progress.
  const int saved = selected_;
  selected_ = tag.slot;
  cursor_.Reset();
  const std::vector<std::pair<std::string, uint32_t>> entries = DumpKeys();
  selected_ = saved;
  // Only probes: a lock that is granted is given back at once, and one that is refused means that
  // the record is in use.
  const auto locked_elsewhere = [this](uint32_t rec_no) {
    if (!dbf_file_->LockPage(rec_no, false)) return true;
    dbf_file_->UnlockPage(rec_no);
    return false;
  };
  size_t changed = 0;
  // Every record has one key per tag: the records whose entry holds.
  std::set<uint32_t> kept;
  for (const auto& [key, rec_no] : entries) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
    // Entries of records in use are left as they are. If record 7 was indexed as "ADAMS" but now
    // reads "BAKER", its entry is deleted here and the loop below adds the new one, which counts
    // as two changes.
    if (rec_no != 0 && (HoldsKey(tag, rec_no, bytes) || locked_elsewhere(rec_no))) {
      kept.insert(rec_no);
      continue;
    }
    MdxTree(*this, tag).Delete(rec_no, bytes);
    ++changed;
  }
  std::vector<uint8_t> record(dbf_file_->RecordBufferSize());
  const uint32_t count = dbf_file_->GetRecordCount();
  for (uint32_t n = 1; n <= count; ++n) {
    if (!dbf_file_->ReadRecordAt(n, record.data())) break;
    if (tag.unique == IndexUniqueType::Distinct && record[0] == '*') continue;
    // A record with a good entry needs no second one, and one in use is left alone as above.
    if (kept.count(n) != 0 || locked_elsewhere(n)) continue;
    // A refusal means another live record holds the name; that one keeps it.
    if (InsertRecordKey(tag, n, record.data(), false)) ++changed;
  }
  last_error_.clear();
  return changed;
}

void IndexFile::InsertError() {
  std::string error = std::move(last_error_);
  // A moved-from string has no defined content, so it is cleared to keep an old message out of the
  // next failure.
  last_error_.clear();
  throw DbfError(error);
}

bool IndexFile::SearchKey(const uint8_t* key, SearchKeyType search_type) {
  return cursor_.Search(Selected(), key, search_type);
}

int IndexFile::MatchKey(const uint8_t* key) {
  // Answered before Selected() is called, which would throw when no tag is selected.
  if (!cursor_.OnKey()) return cursor_.BeforeFirst() ? 1 : -1;
  return cursor_.Match(Selected(), key);
}

void IndexFile::First() { cursor_.First(Selected()); }

void IndexFile::Last() { cursor_.Last(Selected()); }

bool IndexFile::Next() { return cursor_.Next(Selected()); }

bool IndexFile::Prev() { return cursor_.Prev(Selected()); }

uint32_t IndexFile::PhysicalRecNo() const { return cursor_.RecNo(); }

std::vector<std::string> IndexFile::GetIndexNames() const {
  std::vector<std::string> names;
  for (const MdxTag& tag : catalogue_.Tags()) names.push_back(tag.name);
  return names;
}

int IndexFile::IndexOf(const std::string& tag_name) const { return catalogue_.IndexOf(tag_name); }

void IndexFile::SetIndexName(const std::string& tag_name) {
  const int i = IndexOf(tag_name);
  if (i < 0) throw DbfError(Format("Index tag \"%s\" not found.", tag_name.c_str()));
  // Choosing the current tag again keeps the position; for another tag the cursor's path would
  // belong to the wrong tree.
  if (i != selected_) {
    selected_ = i;
    cursor_.Reset();
  }
}

std::string IndexFile::IndexName() const {
  return selected_ >= 0 ? catalogue_.Tags()[static_cast<size_t>(selected_)].name : std::string();
}

bool IndexFile::GetIndexInfo(const std::string& tag_name, IndexDef* def) const {
  const int i = IndexOf(tag_name);
  if (i < 0) return false;
  const MdxTag& tag = catalogue_.Tags()[static_cast<size_t>(i)];
  def->index_file_ = tag.name;
  def->sort_field_ = tag.expression;
  def->options_ = {};
  // The reverse of the mapping in CreateIndex, where Primary made the tag distinct. An unknown tag
  // returns earlier and leaves def untouched.
  if (tag.unique == IndexUniqueType::Distinct) def->options_ |= IndexOption::Primary;
  if (tag.unique == IndexUniqueType::Unique) def->options_ |= IndexOption::Unique;
  if (tag.descending) def->options_ |= IndexOption::Descending;
  return true;
}

int IndexFile::KeyLength() const { return Selected().keys.key_len; }

char IndexFile::KeyType() const { return Selected().key_type; }

std::vector<uint8_t> IndexFile::ExtractKey(const uint8_t* record) {
  return Selected().KeyOf(record);
}

std::vector<std::pair<std::string, uint32_t>> IndexFile::DumpKeys() {
  std::vector<std::pair<std::string, uint32_t>> out;
  // Moves the shared cursor and leaves it after the last key, so a caller's earlier position is
  // lost.
  First();
  while (Next()) out.emplace_back(cursor_.Key(Selected()), cursor_.RecNo());
  return out;
}

}  // namespace quillbox::dbf
