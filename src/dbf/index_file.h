#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbf/collation.h"
#include "dbf/index_cursor.h"
#include "dbf/index_defs.h"
#include "dbf/index_page.h"
#include "dbf/mdx_tag.h"
#include "dbf/paged_file.h"

namespace quillbox::dbf {

class DbfFile;

// The production index (MDX): a 2048-byte file header with a table of up to 47 tags
// (mdx_tag.h), then 1024-byte pages addressed by 512-byte block number (index_page.h).
// Each tag is a B-tree (MdxTree); one tag is selected, and a cursor (IndexCursor) walks
// it. The file is the page store of both: it reads pages, writes them under their lock
// and allocates new ones at the end of the file.
//
// Every damaged structure (out-of-range or cyclic page numbers, wrong counts, a tag
// header that does not fit) is reported as DbfError. Not thread-safe.
class IndexFile : public PagedFile {
 public:
  explicit IndexFile(DbfFile* dbf_file);
  ~IndexFile() override;

  static constexpr uint32_t kBlockBytes = 512;
  static constexpr uint32_t kHeaderBytes = mdx_header::kSize;
  static constexpr int kMaxTags = 47;

  // Opens the file, or initialises it when it was just created. A collation that does
  // not match the table's sets ForceClose() and leaves the file unusable.
  void Open();
  void Close();
  bool Created() const { return new_file_; }
  bool ForceClose() const { return force_close_; }

  void CreateIndex(const std::string& expression, const std::string& tag_name,
                   IndexOptions options);
  // Fills the tag from the table; a duplicate in a distinct tag leaves the later record
  // without a key.
  void PackIndex(const std::string& tag_name);

  // A change of a record's keys throws DbfError, before any tag is changed, when a tag
  // it touches has an expression this program cannot evaluate.
  bool Insert(uint32_t rec_no, const uint8_t* record);
  void Delete(uint32_t rec_no, const uint8_t* record);
  bool Update(uint32_t rec_no, const uint8_t* old_record, const uint8_t* new_record);
  void RecordDeleted(uint32_t rec_no, const uint8_t* record);
  bool RecordRecalled(uint32_t rec_no, const uint8_t* record);
  // Throws the last error (a key violation) as DbfError and clears it.
  [[noreturn]] void InsertError();
  // Whether Insert or Update of the record as rec_no would be accepted: false, with the
  // key violation as the last error, when another live record holds one of its keys in
  // a distinct tag. Entries whose record no longer carries their key do not count.
  bool AcceptsKeys(uint32_t rec_no, const uint8_t* record);
  // Brings every tag in line with the table after an interrupted change: removes
  // entries whose record is gone, deleted or holds another key, and adds the missing
  // keys of records. Records locked by another writer are left to it. Returns the
  // number of entries changed. Throws DbfError when a tag is damaged beyond that (keys
  // out of order, a page outside the file).
  size_t Reconcile();
  // Reads every tag's tree and throws DbfError at the first damage a search or a
  // change would trip over (see MdxTree::CheckWhole), or at pages shared by two tags.
  void CheckTrees();

  // Positions the selected tag. The key is KeyLength() bytes.
  bool SearchKey(const uint8_t* key, SearchKeyType search_type);
  int MatchKey(const uint8_t* key);
  void First();
  void Last();
  bool Next();
  bool Prev();
  uint32_t PhysicalRecNo() const;

  std::vector<std::string> GetIndexNames() const;
  int IndexOf(const std::string& tag_name) const;
  void SetIndexName(const std::string& tag_name);
  std::string IndexName() const;
  bool GetIndexInfo(const std::string& tag_name, IndexDef* def) const;
  int KeyLength() const;
  char KeyType() const;
  CollationTable Collation() const { return collation_; }

  // The key of a record for the selected tag, as stored in the index.
  std::vector<uint8_t> ExtractKey(const uint8_t* record);
  // Keys of the selected tag in index order with their record numbers.
  std::vector<std::pair<std::string, uint32_t>> DumpKeys();

 private:
  friend class TagCatalogue;
  friend class MdxTree;
  friend class IndexCursor;

  void InitNewFile();
  void FillTag(MdxTag& tag);
  void DropLastTag(int slot);
  void RefreshTag(MdxTag& tag);
  MdxTag& Selected();
  const MdxTag& Selected() const;
  // Only the distinct tags change when a record is deleted or recalled.
  void RequireEvaluableTags(bool distinct_only = false) const;
  bool InsertRecordKey(MdxTag& tag, uint32_t rec_no, const uint8_t* record, bool ignore_deleted);
  void DeleteRecordKey(MdxTag& tag, uint32_t rec_no, const uint8_t* record);
  // True when record rec_no of the table is present and gives key in the tag (a deleted
  // record gives no key in a distinct tag).
  bool HoldsKey(const MdxTag& tag, uint32_t rec_no, const uint8_t* key);
  size_t ReconcileTag(MdxTag& tag);
  int Compare(const MdxTag& tag, const uint8_t* a, const uint8_t* b) const;
  [[noreturn]] void Damaged(const MdxTag& tag, const char* what, uint32_t block) const;

  // The page store.
  MdxPage ReadPage(const MdxTag& tag, uint32_t block);
  void WritePage(const MdxPage& page);
  uint32_t AllocatePage(MdxTag& tag);
  void WriteTagHeaderRoot(MdxTag& tag);
  void LockBlock(uint32_t block);
  void UnlockBlock(uint32_t block);
  // Holds the lock of one page for a scope, whatever leaves it.
  class BlockLock {
   public:
    BlockLock(IndexFile& index, uint32_t block) : index_(index), block_(block) {
      index_.LockBlock(block_);
    }
    ~BlockLock() { index_.UnlockBlock(block_); }
    BlockLock(const BlockLock&) = delete;
    BlockLock& operator=(const BlockLock&) = delete;

   private:
    IndexFile& index_;
    uint32_t block_;
  };

  DbfFile* dbf_file_;
  std::string last_error_;
  TagCatalogue catalogue_{*this};
  int selected_ = -1;
  IndexCursor cursor_{*this};
  std::map<uint32_t, int> lock_counts_;
  CollationTable collation_ = nullptr;
  bool new_file_ = false;
  bool force_close_ = false;
};

}  // namespace quillbox::dbf
