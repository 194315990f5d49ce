// Storage engine figures: Locate through the USERNAME index against the linear
// search, building the index, and appending users.

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

#include "dbf/create_table.h"
#include "dbf/dbf_table.h"
#include "dbf/tests/user_table_fixture.h"

namespace {

using quillbox::dbf::CreateTable;
using quillbox::dbf::DbfTable;
using quillbox::dbf::FieldSpec;

// WriteUserTable lays records out by hand with these two lengths and doesn't read them from the
// header, so they must match the table CreateUserTable makes.
constexpr int kRecordLength = 441;
// A dBASE header has 32 fixed bytes, 32 for each field's descriptor and one terminator byte. With
// 11 fields that is 32 + 352 + 1 = 385, the offset of the first record.
constexpr int kHeaderLength = 32 + 32 * 11 + 1;

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/qb-dbf-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array, and it is copied
    // to path_ only after the call.
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

ScratchDir& Scratch() {
  // Made on first use and destroyed at normal exit, so tables built by one benchmark stay on disk
  // for later runs.
  static ScratchDir dir;
  return dir;
}

std::string UserName(int i) { return "user" + std::to_string(i); }

// Writes a user table of n records straight to disk (no index): fast set-up for large n.
void WriteUserTable(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  // BenchIndexBuild and BenchAppend reuse one directory, so files of the previous round go first;
  // removing a missing file is no error.
  std::filesystem::remove(dir + "/quillboxuser.dbf");
  std::filesystem::remove(dir + "/quillboxuser.mdx");
  quillbox::dbf::testing::CreateUserTable(dir);
  // This index describes an empty table and would not match the records written below.
  std::filesystem::remove(dir + "/quillboxuser.mdx");
  // Opening for both reading and writing keeps the existing contents, so the field descriptors
  // survive.
  std::fstream file(dir + "/quillboxuser.dbf", std::ios::in | std::ios::out | std::ios::binary);
  char header[32];
  file.read(header, sizeof header);
  // In a dBASE header this byte flags a production index, which was just removed. The record count
  // is the little-endian integer at bytes 4 to 7.
  header[28] = 0;
  std::memcpy(header + 4, &n, 4);
  file.seekp(0);
  file.write(header, sizeof header);
  file.seekp(kHeaderLength);
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  // Scatters the names through the file; the fixed seed gives the indexed and plain tables of one
  // size the same order.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  std::string record(kRecordLength, ' ');
  for (int i : order) {
    std::fill(record.begin(), record.end(), ' ');
    const std::string id = std::to_string(i), name = UserName(i), pw = "pw" + id;
    // Byte 0 stays blank, marking the record as not deleted. For i = 42, "42" goes to 1, "user42"
    // to 11 and "pw42" to 31; each replace swaps equal lengths, so the record stays 441 bytes.
    record.replace(1, id.size(), id);
    record.replace(11, name.size(), name);
    record.replace(31, pw.size(), pw);
    for (int r = 0; r < 6; ++r) record[static_cast<size_t>(kRecordLength - 6 + r)] = 'T';
    file.write(record.data(), kRecordLength);
  }
  // The dBASE end-of-file mark; with n = 0 it directly follows the header.
  file.put(0x1A);
}

// A table of n users with its index, built once per size.
const std::string& IndexedTable(int n) {
  static std::map<int, std::string> dirs;
  auto it = dirs.find(n);
  if (it != dirs.end()) return it->second;
  const std::string dir = Scratch().Path() + "/indexed-" + std::to_string(n);
  WriteUserTable(dir, n);
  DbfTable table;
  quillbox::dbf::testing::ConfigureUserTable(table, dir);
  table.Open();
  // Map nodes don't move, so the returned reference stays valid as other sizes are added.
  return dirs.emplace(n, dir).first->second;
}

// The same users without an index: Locate falls back to the linear search.
const std::string& PlainTable(int n) {
  static std::map<int, std::string> dirs;
  auto it = dirs.find(n);
  if (it != dirs.end()) return it->second;
  const std::string dir = Scratch().Path() + "/plain-" + std::to_string(n);
  WriteUserTable(dir, n);
  return dirs.emplace(n, dir).first->second;
}

void LocateBench(benchmark::State& state, DbfTable& table, int n) {
  // The fixed seed makes both Locate benchmarks look up the same names for a given n, all of them
  // in the table.
  std::mt19937 random(1);
  std::uniform_int_distribution<int> pick(0, n - 1);
  for (auto _ : state) {
    const bool found = table.Locate("USERNAME", UserName(pick(random)), {});
    if (!found) state.SkipWithError("user not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BenchLocateIndex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DbfTable table;
  quillbox::dbf::testing::ConfigureUserTable(table, IndexedTable(n));
  table.Open();
  LocateBench(state, table, n);
}
BENCHMARK(BenchLocateIndex)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BenchLocateLinear(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DbfTable table;
  table.SetFilePath(PlainTable(n));
  table.SetTableName("quillboxuser.dbf");
  table.Open();
  LocateBench(state, table, n);
}
BENCHMARK(BenchLocateLinear)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BenchIndexBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string dir = Scratch().Path() + "/build";
  for (auto _ : state) {
    state.PauseTiming();
    // Rewritten each round, because an index left by the last one would spare Open the work being
    // measured.
    WriteUserTable(dir, n);
    state.ResumeTiming();
    DbfTable table;
    quillbox::dbf::testing::ConfigureUserTable(table, dir);
    table.Open();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BenchIndexBuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BenchAppend(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string dir = Scratch().Path() + "/append";
  for (auto _ : state) {
    state.PauseTiming();
    WriteUserTable(dir, 0);
    DbfTable table;
    quillbox::dbf::testing::ConfigureUserTable(table, dir);
    table.Open();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      table.Append();
      table.FieldByName("ID")->SetAsString(std::to_string(i));
      table.FieldByName("USERNAME")->SetAsString(UserName(i));
      table.FieldByName("PASSWORD")->SetAsString("pw");
      table.FieldByName("HOMEDIR")->SetAsString("/home/" + UserName(i));
      table.FieldByName("CANDOWNL")->SetAsBoolean(true);
      table.Post();
    }
  }
  // Counts users, not rounds: 3 rounds of 10,000 give 30,000 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BenchAppend)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
