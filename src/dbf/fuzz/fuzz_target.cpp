#include "dbf/fuzz/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbf/dbf_table.h"
#include "dbf/fuzz/scratch_dir.h"
#include "dbf/index_file.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf::fuzz {
namespace {

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Names the edits give records: duplicates of each other and of fuzzed names, an empty
// one, one that fills the field and one longer than it, and bytes outside ASCII.
constexpr const char* kEditNames[] = {
    "alice",    "bob", "", "ALICE", "bob  ", "zzzzzzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzzzzzzzz",
    "\xe9t\xe9"};
constexpr size_t kMaxEdits = 8;

[[noreturn]] void IndexDisagrees(const std::string& tag, const std::string& what, uint32_t rec_no) {
  throw std::logic_error("index tag " + tag + " disagrees with the table: " + what + " (record " +
                         std::to_string(rec_no) + ")");
}

// Keys of a tag that holds one record per key.
using KeySet = std::set<std::string>;

// Every record the tag must hold is found through it (a search for its key succeeds and,
// where each record has its own entry, the entry is there), and every entry points to
// such a record with the key the record gives. A distinct tag holds live records only,
// one per key; a normal one every record, deleted or not.
//
// A table written elsewhere may give one key to several live records; a tag that holds
// one record per key then indexes only one of them, and once that one is deleted or
// renamed the others stay unindexed until the index is reconciled. `shared_keys` are
// such keys, which are not looked for.
void CheckTag(DbfFile& file, IndexFile& index, const std::string& tag, const KeySet& shared_keys) {
  index.SetIndexName(tag);
  IndexDef def;
  index.GetIndexInfo(tag, &def);
  const bool distinct = def.options_.Has(IndexOption::Primary);
  const bool one_per_key = distinct || def.options_.Has(IndexOption::Unique);
  const uint32_t count = file.GetRecordCount();
  std::vector<uint8_t> record(file.RecordBufferSize());
  std::set<uint32_t> with_entry;
  KeySet keys;
  for (const auto& [key, rec_no] : index.DumpKeys()) {
    if (rec_no == 0 || rec_no > count || !file.ReadRecordAt(rec_no, record.data())) {
      IndexDisagrees(tag, "an entry points past the records", rec_no);
    }
    if (distinct && record[0] == '*') IndexDisagrees(tag, "a deleted record has a key", rec_no);
    const std::vector<uint8_t> own = index.ExtractKey(record.data());
    if (std::string(own.begin(), own.end()) != key) {
      IndexDisagrees(tag, "an entry's key is not its record's", rec_no);
    }
    if (!with_entry.insert(rec_no).second) IndexDisagrees(tag, "two entries", rec_no);
    if (one_per_key && !keys.insert(key).second) IndexDisagrees(tag, "a key twice", rec_no);
  }
  for (uint32_t n = 1; n <= count && file.ReadRecordAt(n, record.data()); ++n) {
    if (distinct && record[0] == '*') continue;
    std::vector<uint8_t> key = index.ExtractKey(record.data());
    if (!index.SearchKey(key.data(), SearchKeyType::Equal)) {
      if (!shared_keys.count(std::string(key.begin(), key.end()))) {
        IndexDisagrees(tag, "a record's key is not found", n);
      }
    }
    // A record refused for a key that another holds has no entry of its own.
    if (!one_per_key && with_entry.count(n) == 0) IndexDisagrees(tag, "a record has no entry", n);
  }
}

// Keys that several live records of the table give in the tag.
KeySet SharedKeys(DbfFile& file, IndexFile& index, const std::string& tag) {
  index.SetIndexName(tag);
  KeySet seen, shared;
  std::vector<uint8_t> record(file.RecordBufferSize());
  for (uint32_t n = 1; n <= file.GetRecordCount() && file.ReadRecordAt(n, record.data()); ++n) {
    if (record[0] == '*') continue;
    const std::vector<uint8_t> key = index.ExtractKey(record.data());
    std::string text(key.begin(), key.end());
    if (!seen.insert(text).second) shared.insert(std::move(text));
  }
  return shared;
}

// Runs `visit(tag)` for every tag of the table's production index, leaving the tag
// the dataset had selected.
template <typename Visit>
void ForEachTag(DbfTable& table, Visit visit) {
  IndexFile* index = table.File()->MdxFile();
  if (index == nullptr) return;
  const std::string selected = index->IndexName();
  for (const std::string& tag : index->GetIndexNames()) visit(*index, tag);
  if (!selected.empty()) index->SetIndexName(selected);
}

void CheckIndexes(DbfTable& table, const std::map<std::string, KeySet>& shared_keys) {
  ForEachTag(table, [&](IndexFile& index, const std::string& tag) {
    const auto shared = shared_keys.find(tag);
    CheckTag(*table.File(), index, tag, shared == shared_keys.end() ? KeySet() : shared->second);
  });
}

// Moves to the n-th visible record (counting round); false when there is none.
bool MoveTo(DbfTable& table, unsigned n) {
  table.First();
  if (table.Eof()) return false;
  for (unsigned i = 0; i < n; ++i) {
    table.Next();
    if (table.Eof()) table.First();
  }
  return true;
}

// One edit, chosen by a byte: the low two bits pick the kind, the next three a name,
// the top three a record.
void Edit(DbfTable& table, uint8_t op) {
  const char* name = kEditNames[(op >> 2) & 7];
  const unsigned target = op >> 5;
  switch (op & 3) {
    case 0:  // append a user
      table.Append();
      table.FieldByName("USERNAME")->SetAsString(name);
      table.FieldByName("PASSWORD")->SetAsString("pw");
      table.Post();
      break;
    case 1:  // change a user's name (the key)
      if (!MoveTo(table, target)) return;
      table.Edit();
      table.FieldByName("USERNAME")->SetAsString(name);
      table.Post();
      break;
    case 2:  // delete a user
      if (MoveTo(table, target)) table.Delete();
      break;
    default:  // change a name, then think better of it
      if (!MoveTo(table, target)) return;
      table.Edit();
      table.FieldByName("USERNAME")->SetAsString(name);
      table.Cancel();
      break;
  }
}

// Runs the edits that the input's last bytes spell, checking the indexes after each.
// A refused edit (a key taken, a damaged page found on the way) must leave table and
// index agreeing as much as a successful one.
void RunEdits(DbfTable& table, const uint8_t* data, size_t size) {
  table.ReconcileIndexes();
  std::map<std::string, KeySet> shared_keys;
  ForEachTag(table, [&](IndexFile& index, const std::string& tag) {
    shared_keys[tag] = SharedKeys(*table.File(), index, tag);
  });
  CheckIndexes(table, shared_keys);
  const size_t edits = std::min(size, kMaxEdits);
  for (size_t i = size - edits; i < size; ++i) {
    try {
      Edit(table, data[i]);
    } catch (const DatabaseError&) {
      if (table.State() == DataSetState::Edit || table.State() == DataSetState::Insert) {
        table.Cancel();
      }
    }
    CheckIndexes(table, shared_keys);
  }
}

}  // namespace

void RunOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint8_t* const input = data;
  const size_t input_size = size;
  size_t table_size = data[0] | data[1] << 8 | data[2] << 16 | static_cast<size_t>(data[3]) << 24;
  data += 4;
  size -= 4;
  if (table_size > size) table_size = size;
  static const ScratchDir kScratch;
  const std::string& dir = kScratch.Path();
  const std::string table_file = dir + "/quillboxuser.dbf";
  const std::string index_file = dir + "/quillboxuser.mdx";
  Write(table_file, data, table_size);
  if (size > table_size) {
    Write(index_file, data + table_size, size - table_size);
  } else {
    std::remove(index_file.c_str());
  }
  try {
    DbfTable table;
    testing::ConfigureUserTable(table, dir);
    table.Open();
    for (const char* name : {"alice", "bob", "", "zzzzzzzzzzzzzzzzzzzzzzzzz"}) {
      table.Locate("USERNAME", name, {});
      table.Locate("USERNAME", name, LocateOption::PartialKey);
    }
    int steps = 0;
    for (table.First(); !table.Eof() && steps < 10000; table.Next(), ++steps) {
      for (const auto& field : table.Fields()) field->AsString();
    }
    if (IndexFile* index = table.File()->GetIndexByName("USERNAME")) index->DumpKeys();
    if (table.CanModify() && table.RecordCount() < 5000) {
      table.Append();
      table.FieldByName("USERNAME")->SetAsString("fuzzed");
      table.Post();
      table.First();
      if (!table.IsEmpty()) table.Delete();
      // The index is held to the table only where the program would open it: a field
      // that reaches past the record length is never stored, so keys made from it
      // cannot match, and the program refuses such a layout.
      table.File()->CheckLayout();
      RunEdits(table, input, input_size);
    }
  } catch (const DatabaseError&) {
    // Damaged input is reported as an engine error: the expected outcome.
  }
}

}  // namespace quillbox::dbf::fuzz
