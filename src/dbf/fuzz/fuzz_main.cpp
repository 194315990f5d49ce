/*
 * Hands each libFuzzer input to RunOneInput; an escaping exception ends the run.
 */
#include <cstddef>
#include <cstdint>

#include "dbf/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillbox::dbf::fuzz::RunOneInput(data, size);
  return 0;
}
