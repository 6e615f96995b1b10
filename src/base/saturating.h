// Saturating arithmetic for numbers that come from outside (JSON files, the service, the
// `score` command's input): a sum that would overflow stops at the limit instead.
#pragma once

#include <cstdint>
#include <limits>

namespace brevant {

inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Adds many numbers so that the total does not depend on their order ([max, 5, -3] and
// [5, -3, max] give the same): the exact total is kept, and clamped only when read.
class SaturatingSum {
 public:
  void add(int64_t value) { total_ += value; }
  int64_t value() const {
    if (total_ > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (total_ < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(total_);
  }

 private:
  __int128 total_ = 0;  // 2^64 additions of 64-bit numbers cannot leave this range
};

}  // namespace brevant
