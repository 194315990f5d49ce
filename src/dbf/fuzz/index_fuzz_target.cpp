#include "dbf/fuzz/index_fuzz_target.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dbf/dbf_table.h"
#include "dbf/fuzz/scratch_dir.h"
#include "dbf/index_file.h"
#include "dbf/tests/user_table_fixture.h"

namespace quillbox::dbf::fuzz {
namespace {

constexpr int kTableUsers = 40;
constexpr size_t kMaxEdits = 12;

using Entry = std::pair<std::string, uint32_t>;  // key and record number
using Entries = std::vector<Entry>;

[[noreturn]] void Broken(const std::string& tag, const std::string& what) {
  throw std::logic_error("index tag " + tag + ": " + what);
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The user table every input is paired with, made once by the engine: its bytes, put
// back before each input, as edits through the index leave the table as it was.
const std::vector<char>& TableBytes(const std::string& dir) {
  static const std::vector<char> kBytes = [&] {
    testing::CreateUserTable(dir);
    DbfTable table;
    testing::ConfigureUserTable(table, dir);
    table.Open();
    for (int i = 0; i < kTableUsers; ++i) {
      table.Append();
      table.FieldByName("ID")->SetAsString(std::to_string(i));
      table.FieldByName("USERNAME")->SetAsString("user" + std::to_string(i * 7 % kTableUsers));
      table.Post();
    }
    table.Close();
    return ReadAll(dir + "/" + testing::kUserTableName);
  }();
  return kBytes;
}

// The tag's entries in index order; forwards and backwards must agree, and a search
// must find every key.
Entries Walk(IndexFile& index, const std::string& tag) {
  index.SetIndexName(tag);
  Entries forward = index.DumpKeys();
  Entries backward;
  index.Last();
  while (index.Prev()) {
    // The cursor shows only the record number; the order of those must mirror.
    backward.emplace_back(std::string(), index.PhysicalRecNo());
    if (backward.size() > forward.size()) Broken(tag, "backward walk longer than forward");
  }
  if (backward.size() != forward.size()) Broken(tag, "backward walk shorter than forward");
  for (size_t i = 0; i < forward.size(); ++i) {
    if (backward[forward.size() - 1 - i].second != forward[i].second) {
      Broken(tag, "backward walk in another order");
    }
  }
  for (const auto& [key, rec_no] : forward) {
    if (!index.SearchKey(reinterpret_cast<const uint8_t*>(key.data()), SearchKeyType::Equal)) {
      Broken(tag, "a key it holds is not found (record " + std::to_string(rec_no) + ")");
    }
  }
  return forward;
}

Entries Sorted(Entries entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct TagState {
  IndexUniqueType unique = IndexUniqueType::Normal;
  Entries entries;  // sorted
};
using State = std::map<std::string, TagState>;

// Checks every tree and reads every tag.
State Read(IndexFile& index) {
  State state;
  for (const std::string& tag : index.GetIndexNames()) {
    IndexDef def;
    index.GetIndexInfo(tag, &def);
    TagState& t = state[tag];
    t.unique = def.options_.Has(IndexOption::Primary)  ? IndexUniqueType::Distinct
               : def.options_.Has(IndexOption::Unique) ? IndexUniqueType::Unique
                                                       : IndexUniqueType::Normal;
    t.entries = Sorted(Walk(index, tag));
  }
  return state;
}

// A sound tree stays sound through a change: a damage error now is the change's fault.
State ReadAfterChange(IndexFile& index, const char* change) {
  try {
    index.CheckTrees();
  } catch (const DatabaseError& e) {
    throw std::logic_error(std::string(change) + " broke the index: " + e.what());
  }
  return Read(index);
}

bool HasKey(const Entries& entries, const std::string& key) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), Entry{key, 0});
  return it != entries.end() && it->first == key;
}

// What each tag must hold after record rec_no with `keys` (one per tag) is inserted;
// `accepted` is the engine's answer. A refusal leaves every tag as it was.
State ExpectInsert(const State& before, const std::map<std::string, std::string>& keys,
                   uint32_t rec_no, bool accepted, const State& after) {
  if (!accepted) return before;
  State expected = before;
  for (auto& [tag, t] : expected) {
    const std::string& key = keys.at(tag);
    if (t.unique == IndexUniqueType::Normal || !HasKey(t.entries, key)) {
      t.entries.emplace_back(key, rec_no);
    } else if (t.unique == IndexUniqueType::Distinct) {
      // The key passed from a record that no longer holds it: the entry whose record
      // changed is the one the engine chose; it must carry the new record now. A damaged
      // tree may hold one entry twice, so entries are counted, not just looked for.
      const Entries& now = after.at(tag).entries;
      const Entries& was = t.entries;
      auto gone = std::find_if(t.entries.begin(), t.entries.end(), [&](const Entry& e) {
        const auto count = [&e](const Entries& in) {
          const auto [first, last] = std::equal_range(in.begin(), in.end(), e);
          return last - first;
        };
        return e.first == key && count(now) < count(was);
      });
      if (gone == t.entries.end()) Broken(tag, "a distinct key accepted twice");
      gone->second = rec_no;
    }
    t.entries = Sorted(std::move(t.entries));
  }
  return expected;
}

State ExpectDelete(const State& before, const std::map<std::string, std::string>& keys,
                   uint32_t rec_no) {
  State expected = before;
  for (auto& [tag, t] : expected) {
    const auto it = std::find(t.entries.begin(), t.entries.end(), Entry{keys.at(tag), rec_no});
    if (it != t.entries.end()) t.entries.erase(it);
  }
  return expected;
}

void Compare(const State& expected, const State& actual, const char* change) {
  for (const auto& [tag, t] : expected) {
    if (actual.at(tag).entries != t.entries) {
      Broken(tag, std::string(change) + " left other entries than it should");
    }
  }
}

// A record for an edit: record n of the table with a user name from the input.
std::vector<uint8_t> MakeRecord(DbfFile& file, uint32_t n, const uint8_t* name, size_t name_len) {
  std::vector<uint8_t> record(file.RecordBufferSize());
  if (!file.ReadRecordAt(n, record.data())) file.InitRecord(record.data());
  record[0] = ' ';
  if (const FieldDef* field = file.GetFieldInfo("USERNAME")) {
    for (int i = 0; i < field->size_; ++i) {
      record[static_cast<size_t>(field->offset_ + i)] =
          name_len == 0 ? ' ' : name[static_cast<size_t>(i) % name_len];
    }
  }
  return record;
}

std::map<std::string, std::string> KeysOf(IndexFile& index, const std::vector<uint8_t>& record) {
  std::map<std::string, std::string> keys;
  for (const std::string& tag : index.GetIndexNames()) {
    index.SetIndexName(tag);
    const std::vector<uint8_t> key = index.ExtractKey(record.data());
    keys[tag] = std::string(key.begin(), key.end());
  }
  return keys;
}

// Inserts and deletes records as the input's last bytes spell: each byte's low bit
// picks the kind, the rest a record (and for an insert, where its name starts).
void RunEdits(DbfFile& file, IndexFile& index, const uint8_t* data, size_t size, State state) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> inserted;
  uint32_t next_rec_no = file.GetRecordCount() + 1;
  const size_t edits = std::min(size, kMaxEdits);
  for (size_t i = size - edits; i < size; ++i) {
    const uint8_t op = data[i];
    if ((op & 1) == 0 || inserted.empty()) {
      // The name: up to 24 input bytes from a place the byte chooses, so that names
      // repeat, share prefixes and differ in the bytes a collation folds.
      const size_t start = (size_t{op} * 7) % size;
      const size_t len = std::min<size_t>(op % 25, size - start);
      std::vector<uint8_t> record =
          MakeRecord(file, 1 + op % (file.GetRecordCount() + 1), data + start, len);
      const auto keys = KeysOf(index, record);
      const uint32_t rec_no = next_rec_no++;
      const bool accepted = index.Insert(rec_no, record.data());
      const State after = ReadAfterChange(index, "an insert");
      Compare(ExpectInsert(state, keys, rec_no, accepted, after), after, "an insert");
      if (accepted) inserted.emplace_back(rec_no, std::move(record));
      state = after;
    } else {
      const size_t pick = (op >> 1) % inserted.size();
      const auto [rec_no, record] = inserted[pick];
      inserted.erase(inserted.begin() + static_cast<std::ptrdiff_t>(pick));
      const auto keys = KeysOf(index, record);
      index.Delete(rec_no, record.data());
      const State after = ReadAfterChange(index, "a delete");
      Compare(ExpectDelete(state, keys, rec_no), after, "a delete");
      state = after;
    }
  }
}

}  // namespace

void RunIndexInput(const uint8_t* data, size_t size) {
  static const ScratchDir kScratch;
  const std::string& dir = kScratch.Path();
  const std::string index_file = dir + "/quillboxuser.mdx";
  const std::vector<char>& table_bytes = TableBytes(dir);
  WriteAll(dir + "/" + testing::kUserTableName, table_bytes.data(), table_bytes.size());
  WriteAll(index_file, data, size);
  try {
    DbfTable table;
    testing::ConfigureUserTable(table, dir);
    table.Open();
    IndexFile* index = table.File()->MdxFile();
    if (index == nullptr) return;
    index->CheckTrees();
    State state = Read(*index);
    // Tags whose keys this engine cannot make are searched but never changed.
    const std::vector<uint8_t> probe = MakeRecord(*table.File(), 1, nullptr, 0);
    KeysOf(*index, probe);
    if (table.CanModify()) RunEdits(*table.File(), *index, data, size, std::move(state));
  } catch (const DatabaseError&) {
    // Damaged input is reported as an engine error: the expected outcome.
  }
}

}  // namespace quillbox::dbf::fuzz
