#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/fuzz/fuzz_target.h"
#include "dbf/tests/test_util.h"

namespace quillbox::dbf {
namespace {

// Replays the fuzzing corpus (seeds and every input that once failed): each must end
// in an engine error or succeed, never crash or throw anything else.
TEST(CorpusTest, EveryCorpusInputIsHandled) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(QB_DBF_CORPUS)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> data = testing::ReadFile(file);
    EXPECT_NO_THROW(fuzz::RunOneInput(data.data(), data.size()));
  }
}

}  // namespace
}  // namespace quillbox::dbf
