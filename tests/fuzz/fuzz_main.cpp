// The libFuzzer entry of one fuzzer (fuzz_targets.h, dispatch_fuzz_target.h), chosen by QB_FUZZ_RUN
// at build time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/dispatch_fuzz_target.h"
#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> findings = quillbox::fuzz::QB_FUZZ_RUN(data, size);
  if (findings.empty()) return 0;
  for (const std::string& finding : findings)
    std::fprintf(stderr, "FINDING: %s\n", finding.c_str());
  std::abort();  // libFuzzer keeps the input as a crash
}
