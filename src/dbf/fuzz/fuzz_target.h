#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbox::dbf::fuzz {

// Splits the input into a table file and an index file, opens them as the user table
// and searches, walks and appends. Engine errors are expected; anything else (a crash,
// a hang, another exception) is a finding.
//
// Input: a 4-byte little-endian length L, L bytes of table file, the rest index file.
void RunOneInput(const uint8_t* data, size_t size);

}  // namespace quillbox::dbf::fuzz
