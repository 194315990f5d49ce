#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/dispatch_fuzz_target.h"
#include "tests/support/temp_dir.h"

namespace quillbox::fuzz {
namespace {

// Replays the command-line fuzzing corpus (typical sessions, Telnet sequences, path
// tricks, and every input that once gave a finding) through the real server.
TEST(DispatchCorpusTest, EveryCorpusInputIsServedSafely) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QB_DISPATCH_CORPUS)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string data = test_support::ReadTextFile(file);
    const std::vector<std::string> findings =
        RunDispatchInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    for (const std::string& finding : findings) ADD_FAILURE() << finding;
  }
}

}  // namespace
}  // namespace quillbox::fuzz
