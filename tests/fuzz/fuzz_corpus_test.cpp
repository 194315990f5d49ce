#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/dispatch_fuzz_target.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/temp_dir.h"

namespace quillbox::fuzz {
namespace {

struct Corpus {
  const char* folder;
  std::vector<std::string> (*run)(const uint8_t*, size_t);
};

// Names the corpus in test names and messages (the default prints its bytes).
void PrintTo(const Corpus& corpus, std::ostream* out) { *out << corpus.folder; }

class FuzzCorpusTest : public ::testing::TestWithParam<Corpus> {};

// Replays a fuzzer's corpus (its seeds and every input that once gave a finding):
// each input must give no finding. The command-line corpus runs each input as a
// session through the real server.
TEST_P(FuzzCorpusTest, EveryCorpusInputGivesNoFinding) {
  const std::filesystem::path folder = std::filesystem::path(QB_FUZZ_CORPORA) / GetParam().folder;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string data = test_support::ReadTextFile(file);
    for (const std::string& finding :
         GetParam().run(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
      ADD_FAILURE() << finding;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzzers, FuzzCorpusTest,
                         ::testing::Values(Corpus{"dispatch-corpus", &RunDispatchInput},
                                           Corpus{"inflate-corpus", &RunInflateInput},
                                           Corpus{"traffic-log-corpus", &RunTrafficLogInput},
                                           Corpus{"config-corpus", &RunConfigInput}),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           std::string name = info.param.folder;
                           name = name.substr(0, name.find("-corpus"));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quillbox::fuzz
