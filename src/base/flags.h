#pragma once

#include <type_traits>

namespace quillbox {

// A set of the bit-valued enumerators of one scoped enum. Built from one
// enumerator implicitly, so a call site passes `Option::A` or `Option::A | Option::B`.
template <typename Enum>
class Flags {
 public:
  using Bits = std::underlying_type_t<Enum>;

  constexpr Flags() noexcept = default;
  constexpr Flags(Enum value) noexcept
      : bits_(static_cast<Bits>(value)) {}  // NOLINT: implicit by design

  constexpr bool Has(Enum value) const noexcept { return (bits_ & static_cast<Bits>(value)) != 0; }
  constexpr bool Empty() const noexcept { return bits_ == 0; }
  constexpr Bits ToBits() const noexcept { return bits_; }

  constexpr Flags operator|(Flags other) const noexcept { return FromBits(bits_ | other.bits_); }
  constexpr Flags& operator|=(Flags other) noexcept {
    bits_ |= other.bits_;
    return *this;
  }
  // True when the set holds `value`.
  constexpr bool operator&(Enum value) const noexcept { return Has(value); }
  constexpr bool operator==(const Flags&) const noexcept = default;

 private:
  static constexpr Flags FromBits(Bits bits) noexcept {
    Flags flags;
    flags.bits_ = bits;
    return flags;
  }

  Bits bits_ = 0;
};

}  // namespace quillbox
