/*
 * Converts the platform's FILETIME clock to Unix seconds and offers saturating truncation and an
 * interval test on such times.
 */
#include "base/clock.h"

#include <cmath>
#include <limits>

#include "platform/filetime.h"
#include "platform/platform.h"

namespace brevant {

using platform::kFiletimePerSecond;
using platform::kUnixEpochFiletime;

double filetime_to_unix(int64_t filetime) {
  if (filetime < kUnixEpochFiletime) return 0.0;
  int64_t d = filetime - kUnixEpochFiletime;
  // Whole seconds and remainder are converted apart to keep precision: d = 15,000,000 gives 1 +
  // 0.5.
  return static_cast<double>(d / kFiletimePerSecond) +
         static_cast<double>((d % kFiletimePerSecond) * 100) / 1e9;
}

double unix_now() {
  return filetime_to_unix(platform::clock().filetime_now());
}

int64_t whole_seconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  // This literal rounds to 2^63 as a double, so >= also stops the first value the cast cannot
  // hold.
  if (seconds >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

bool interval_due(double last, double now, double interval) {
  return now < last || now - last >= interval;
}

}  // namespace brevant
