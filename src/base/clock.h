// The program's clock.
#pragma once

#include <cstdint>

namespace brevant {

// Seconds since 1970-01-01 UTC with their fraction; 0.0 for any time before 1970.
double unix_now();

// A FILETIME count (100-nanosecond units since 1601) as unix_now reads it.
double filetime_to_unix(int64_t filetime);

// Whole seconds of a time, truncated toward zero; NaN gives 0, the rest saturates.
int64_t whole_seconds(double seconds);

}  // namespace brevant
