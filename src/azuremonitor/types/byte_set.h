#pragma once
// A set of byte values, for telling texts that an escaping keeps as they are
// from those it changes: each byte of a text costs one load.
#include <array>
#include <string_view>

namespace kv::azmon::types {

class ByteSet {
 public:
  // The ASCII letters and digits, and the bytes of `more`.
  static constexpr ByteSet AlphanumericAnd(std::string_view more) {
    ByteSet set;
    for (int c = 'a'; c <= 'z'; ++c) set.in_[c] = set.in_[c - 'a' + 'A'] = true;
    for (int c = '0'; c <= '9'; ++c) set.in_[c] = true;
    for (const char c : more) set.in_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // The bytes from `first` to `last`, but those of `except`.
  static constexpr ByteSet RangeExcept(unsigned char first, unsigned char last, std::string_view except) {
    ByteSet set;
    for (int c = first; c <= last; ++c) set.in_[c] = true;
    for (const char c : except) set.in_[static_cast<unsigned char>(c)] = false;
    return set;
  }

  // Whether every byte of `s` is in the set. The texts checked are short:
  // a loop without an early exit is a plain run of loads.
  bool AllOf(std::string_view s) const {
    bool all = true;
    for (const char c : s) all &= in_[static_cast<unsigned char>(c)];
    return all;
  }

 private:
  std::array<bool, 256> in_{};
};

}  // namespace kv::azmon::types
