/*
 * Feeds libFuzzer's bytes whole, with no length prefix, to the index-only target.
 */
#include <cstddef>
#include <cstdint>

#include "dbf/fuzz/index_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillbox::dbf::fuzz::RunIndexInput(data, size);
  return 0;
}
