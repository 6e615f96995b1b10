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

}  // namespace brevant
