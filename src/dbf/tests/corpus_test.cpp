#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/fuzz/fuzz_target.h"
#include "dbf/fuzz/index_fuzz_target.h"
#include "dbf/tests/test_util.h"

namespace quillbox::dbf {
namespace {

// Every file of a fuzzing corpus directory, in name order.
std::vector<std::string> CorpusFiles(const char* dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Replays the fuzzing corpora (seeds and every input that once failed): each must end
// in an engine error or succeed, never crash or throw anything else.
TEST(CorpusTest, EveryCorpusInputIsHandled) {
  struct Corpus {
    const char* dir;
    void (*run)(const uint8_t*, size_t);
  };
  for (const Corpus& corpus : {Corpus{QB_DBF_CORPUS, fuzz::RunOneInput},
                               Corpus{QB_DBF_INDEX_CORPUS, fuzz::RunIndexInput}}) {
    const std::vector<std::string> files = CorpusFiles(corpus.dir);
    EXPECT_FALSE(files.empty()) << corpus.dir;
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::vector<uint8_t> data = testing::ReadFile(file);
      EXPECT_NO_THROW(corpus.run(data.data(), data.size()));
    }
  }
}

}  // namespace
}  // namespace quillbox::dbf
