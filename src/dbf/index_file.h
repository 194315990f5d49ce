#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbf/collation.h"
#include "dbf/index_defs.h"
#include "dbf/paged_file.h"

namespace quillbox::dbf {

class DbfFile;

// The production index (MDX): a 2048-byte file header with a table of up to 47 tags,
// then 1024-byte pages addressed by 512-byte block number. Each tag is a B-tree.
//
// File header:
//   offset width content
//   0      1     version: 2
//   1      3     creation date (year - 1900, month, day)
//   4      16    table file name without directory and extension, NUL-filled
//   20     2     block size in 512-byte units: 2
//   22     2     page size: 1024
//   24     1     production index flag: 1
//   25     1     declared tag table entries: 48
//   26     1     tag table entry length: 32
//   28     2     tags in use (at most 47)
//   31     1     language driver byte of the table
//   32     4     blocks in use: the block of the next page to allocate
//   44     3     date of the last rebuild
//   529    1     1
//   544    1504  tag table: 47 entries of 32 bytes
// Tag table entry: tag header block (4), name (11, NUL-ended), key format (1: 0x10 a
// field expression, 0x00 a general one), forward tags (2), backward tag (1),
// reserved 2 (1), key type "C"/"N" (1).
// Tag header page: root block (4), page counter (4), flags (1: 0x08 descending, 0x10
// character key, 0x40 unique, 0x20 distinct), key type (1), key length (2 at 12),
// maximum entries per page (2 at 14), entry length (2 at 18), 2 (2 at 20), uniqueness
// (1 at 23: 0x21 distinct, 0x01 unique), key expression (220 at 24), 1 at 246.
// B-tree page: key count n (4), 4 bytes, then entries of a 4-byte number and the key.
// A leaf's entries hold record numbers; an inner page's entries hold a child block and
// the highest key of that child's subtree, and entry n holds one more child (all
// higher keys). A page is inner when n < maximum entries and entry n's number is not 0,
// so a leaf always keeps 0 in the slot after its last entry.
//
// Every damaged structure (out-of-range or cyclic page numbers, wrong counts, a tag
// header that does not fit) is reported as DbfError. Not thread-safe.
class IndexFile : public PagedFile {
 public:
  explicit IndexFile(DbfFile* dbf_file);
  ~IndexFile() override;

  static constexpr uint32_t kPageBytes = 1024;
  static constexpr uint32_t kBlockBytes = 512;
  static constexpr uint32_t kHeaderBytes = 2048;
  static constexpr int kMaxTags = 47;
  static constexpr int kMaxKeyLength = 100;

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

  bool Insert(uint32_t rec_no, const uint8_t* record);
  void Delete(uint32_t rec_no, const uint8_t* record);
  bool Update(uint32_t rec_no, const uint8_t* old_record, const uint8_t* new_record);
  void RecordDeleted(uint32_t rec_no, const uint8_t* record);
  bool RecordRecalled(uint32_t rec_no, const uint8_t* record);
  // Throws the last error (a key violation) as DbfError and clears it.
  [[noreturn]] void InsertError();
  const std::string& LastError() const { return last_error_; }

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
  std::string Expression() const;
  // Does the selected tag keep the case of keys apart? (for tests and the dataset)
  CollationTable Collation() const { return collation_; }

  // The key of a record for the selected tag, as stored in the index.
  std::vector<uint8_t> ExtractKey(const uint8_t* record);
  // Keys of the selected tag in index order with their record numbers.
  std::vector<std::pair<std::string, uint32_t>> DumpKeys();

  void Flush();
  void TryExclusive() override;
  void EndExclusive() override;

 private:
  struct KeyPart {
    int offset;
    int width;
  };
  struct Tag {
    std::string name;
    int slot = 0;
    uint32_t header_block = 0;
    uint32_t root = 0;
    uint8_t flags = 0;
    char key_type = 'C';
    int key_len = 0;
    int entry_len = 0;
    int max_entries = 0;
    std::string expression;
    bool evaluable = false;
    std::vector<KeyPart> parts;
    IndexUniqueType unique = IndexUniqueType::Normal;
    bool descending = false;
  };
  struct MdxPage {
    uint32_t block = 0;
    std::array<uint8_t, kPageBytes> data{};
  };
  struct PathEntry {
    MdxPage page;
    int index = 0;
  };
  enum class Position { Bof, Eof, Valid };

  void InitNewFile();
  void AddTag(Tag& tag, IndexOptions options);
  void FillTag(Tag& tag);
  void DropLastTag(int slot);
  void ReadTags();
  void LoadTag(Tag& tag);
  void ParseExpression(Tag& tag, bool for_create);
  void RefreshTag(Tag& tag);
  Tag& Selected();
  const Tag& Selected() const;

  MdxPage ReadPage(const Tag& tag, uint32_t block);
  void WritePage(const MdxPage& page);
  uint32_t AllocatePage(Tag& tag);
  void WriteTagHeaderRoot(Tag& tag);
  bool LockBlock(uint32_t block);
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

  int NumEntries(const MdxPage& page) const;
  void SetNumEntries(MdxPage& page, int n) const;
  uint8_t* Entry(const Tag& tag, MdxPage& page, int i) const;
  const uint8_t* Entry(const Tag& tag, const MdxPage& page, int i) const;
  uint32_t Number(const Tag& tag, const MdxPage& page, int i) const;
  void SetNumber(const Tag& tag, MdxPage& page, int i, uint32_t value) const;
  bool IsInner(const Tag& tag, const MdxPage& page) const;
  int Compare(const Tag& tag, const uint8_t* a, const uint8_t* b) const;
  int Bisect(const Tag& tag, const MdxPage& page, const uint8_t* key, bool after) const;

  void Descend(Tag& tag, const uint8_t* key, bool after, std::vector<PathEntry>& path);
  void DescendEdge(Tag& tag, uint32_t block, bool rightmost, std::vector<PathEntry>& path);
  bool StepForward(Tag& tag, std::vector<PathEntry>& path);
  bool StepBackward(Tag& tag, std::vector<PathEntry>& path);
  bool AtEntry(const std::vector<PathEntry>& path) const;

  bool InsertKey(Tag& tag, uint32_t rec_no, const uint8_t* key);
  void SplitPage(Tag& tag, std::vector<PathEntry>& path, MdxPage& page, const uint8_t* key,
                 bool after);
  void UpdateParentKeys(const Tag& tag, std::vector<PathEntry>& path, size_t level,
                        const uint8_t* key);
  bool DeleteKey(Tag& tag, uint32_t rec_no, const uint8_t* key);
  void RemoveChild(Tag& tag, std::vector<PathEntry>& path, size_t level);
  bool InsertRecordKey(Tag& tag, uint32_t rec_no, const uint8_t* record, bool ignore_deleted);
  void DeleteRecordKey(Tag& tag, uint32_t rec_no, const uint8_t* record);
  std::vector<uint8_t> KeyOf(const Tag& tag, const uint8_t* record) const;
  void RequireEvaluable(const Tag& tag) const;
  [[noreturn]] void Damaged(const Tag& tag, const char* what, uint32_t block) const;

  DbfFile* dbf_file_;
  std::string last_error_;
  std::vector<Tag> tags_;
  int selected_ = -1;
  std::vector<PathEntry> path_;
  Position pos_ = Position::Bof;
  std::map<uint32_t, int> lock_counts_;
  CollationTable collation_ = nullptr;
  bool new_file_ = false;
  bool force_close_ = false;
};

}  // namespace quillbox::dbf
