#include "dbf/fuzz/fuzz_target.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "dbf/dbf_table.h"
#include "dbf/index_file.h"
#include "dbf/user_table_layout.h"

namespace quillbox::dbf::fuzz {
namespace {

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// One scratch directory per process, on tmpfs when there is one, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        std::filesystem::exists("/dev/shm") ? "/dev/shm/qb-fuzz-XXXXXX" : "/tmp/qb-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void RunOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return;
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
    ConfigureUserTable(table, dir);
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
    }
  } catch (const DatabaseError&) {
    // Damaged input is reported as an engine error: the expected outcome.
  }
}

}  // namespace quillbox::dbf::fuzz
