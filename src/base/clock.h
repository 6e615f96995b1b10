// The program's clock.
#pragma once

#include <cstdint>

namespace brevant {

// Seconds since 1970-01-01 UTC with their fraction; 0.0 for any time before 1970.
double unix_now();

// A FILETIME count (100-nanosecond units since 1601) as unix_now reads it.
double filetime_to_unix(int64_t filetime);

// Whether a pass last run at `last` is due again at `now`: `interval` seconds have passed, or the
// clock went back (now before `last`), which must not hold the pass up until it catches up.
bool interval_due(double last, double now, double interval);

// Whole seconds of a time, truncated toward zero; NaN gives 0, the rest saturates.
int64_t whole_seconds(double seconds);

}  // namespace brevant
