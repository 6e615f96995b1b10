// A busy web site's access log in the combined format, generated from a seed: a few hundred
// clients, about 10% attack lines of every attack label, 403/404 bursts, sign-in POSTs, script
// calls with a command parameter and record walks. Shared by the web watch's tests and its
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brevant::testing {

// `lines` lines, each ending in a line feed; the same seed gives the same log.
std::string generated_access_log(std::size_t lines, uint32_t seed = 42);

}  // namespace brevant::testing
