// FILETIME counts, the wall time of the seam on every system: 100-nanosecond units since
// 1601-01-01 UTC.
#pragma once

#include <cstdint>

namespace brevant::platform {

inline constexpr int64_t kFiletimePerSecond = 10000000;
// The count of 1970-01-01, where the Unix clocks start.
inline constexpr int64_t kUnixEpochFiletime = 116444736000000000;

// The count of a time given in seconds and nanoseconds since 1970-01-01.
constexpr int64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds) {
  return kUnixEpochFiletime + seconds * kFiletimePerSecond + nanoseconds / 100;
}

// The count that the two 32-bit halves of a Windows FILETIME make.
constexpr uint64_t filetime_from_halves(uint32_t high, uint32_t low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace brevant::platform
