#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbox::dbf::fuzz {

// Splits the input into a table file and an index file, opens them as the user table
// and searches, walks and appends; then edits it as its last bytes spell (up to eight
// appends, key changes, deletes and cancelled changes), checking after each that every
// index tag holds exactly the records it should. Engine errors are expected; anything
// else (a crash, a hang, another exception: std::logic_error for a disagreeing index) is
// a finding.
//
// Input: a 4-byte little-endian length L, L bytes of table file, the rest index file.
// The edits are read from the input's last bytes, which also belong to the files.
void RunOneInput(const uint8_t* data, size_t size);

}  // namespace quillbox::dbf::fuzz
