#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbox::dbf::fuzz {

// Takes the input as the production index (.mdx) of a fixed, engine-made user table and
// opens the pair. An index the engine refuses (an engine error when it is opened or its
// trees checked) is the expected end of damaged input. An index it accepts must then
// behave as a sound B-tree: every tag walks the same keys forwards and backwards, finds
// each of them by search, and keeps its checked invariants and exactly the entries it
// should through inserts and deletes of records (spelled by the input's last bytes).
// Anything else (a crash, a hang, std::logic_error for a broken invariant) is a finding.
void RunIndexInput(const uint8_t* data, size_t size);

}  // namespace quillbox::dbf::fuzz
