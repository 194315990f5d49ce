#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillbox::fuzz {

// The sizes in which a socket hands `total` bytes over, chosen by one input byte:
// pseudo-random, from 1 up to 4^(k+1) bytes, where k is the byte's low three bits and
// the rest seeds the sequence. They add up to at least `total`.
inline std::vector<size_t> PieceSizes(uint8_t choice, size_t total) {
  const size_t largest = size_t{1} << (2 * ((choice & 7) + 1));
  uint32_t state = 0x9e3779b9u ^ choice;
  std::vector<size_t> sizes;
  for (size_t given = 0; given < total;) {
    state = state * 1103515245u + 12345u;
    const size_t size = 1 + (state >> 8) % largest;
    sizes.push_back(size);
    given += size;
  }
  return sizes;
}

}  // namespace quillbox::fuzz
