#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillbox::dbf {

// Every integer in the table and index files is little-endian. These read and write one
// at a byte offset of a span; an integer that would reach past the span throws DbfError
// (offsets are often computed from bytes of a file), so a damaged count can never make
// them touch memory outside the buffer.

// Throws DbfError naming the offset; kept out of line so the checks stay small.
[[noreturn]] void ThrowOutOfRange(size_t offset, size_t width, size_t size);

namespace detail {

inline void CheckRange(size_t size, size_t offset, size_t width) {
  if (offset > size || size - offset < width) ThrowOutOfRange(offset, width, size);
}

template <typename Value>
Value LoadLe(std::span<const uint8_t> bytes, size_t offset) {
  CheckRange(bytes.size(), offset, sizeof(Value));
  Value value = 0;
  for (size_t i = sizeof(Value); i-- > 0;) {
    value = static_cast<Value>(value << 8) | bytes[offset + i];
  }
  return value;
}

template <typename Value>
void StoreLe(std::span<uint8_t> bytes, size_t offset, Value value) {
  CheckRange(bytes.size(), offset, sizeof(Value));
  for (size_t i = 0; i < sizeof(Value); ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace detail

inline uint16_t LoadLe16(std::span<const uint8_t> bytes, size_t offset) {
  return detail::LoadLe<uint16_t>(bytes, offset);
}
inline uint32_t LoadLe32(std::span<const uint8_t> bytes, size_t offset) {
  return detail::LoadLe<uint32_t>(bytes, offset);
}
inline uint64_t LoadLe64(std::span<const uint8_t> bytes, size_t offset) {
  return detail::LoadLe<uint64_t>(bytes, offset);
}

inline void StoreLe16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  detail::StoreLe(bytes, offset, value);
}
inline void StoreLe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  detail::StoreLe(bytes, offset, value);
}
inline void StoreLe64(std::span<uint8_t> bytes, size_t offset, uint64_t value) {
  detail::StoreLe(bytes, offset, value);
}

}  // namespace quillbox::dbf
