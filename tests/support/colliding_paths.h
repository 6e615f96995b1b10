// Request paths that all share one value of a fixed, unkeyed text hash, made with its inverse, and
// random paths of the same shape. The hash mixes eight bytes at a time with a multiplication and
// a shift, steps that can each be undone: for any first half of a path, the second half that
// lands on a chosen value can be computed. This is what an attacker who knows a web watch's hash
// sends to make the 404s of one client pile up in one bucket. Shared by the web watch's tests and
// its benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::testing {

// The fixed hash the colliding paths are made for.
uint64_t unkeyed_text_hash(std::string_view text);

// A path of 16 bytes as it is requested: the first eight as they are, the other eight
// percent-encoded.
struct ChosenPath {
  std::string path;    // as the web watch keeps it, decoded
  std::string target;  // as the log writes it
};

// `count` distinct paths of 16 bytes ("/", seven letters or digits, then eight bytes below 0x80
// other than "%", "+" and "?"), all with one value of `unkeyed_text_hash`.
std::vector<ChosenPath> colliding_paths(std::size_t count);

// `count` distinct paths of the same shape with random last eight bytes.
std::vector<ChosenPath> random_paths(std::size_t count, uint32_t seed = 1);

}  // namespace brevant::testing
