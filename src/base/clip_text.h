// Every text taken from the machine passes clip_text before it reaches a case, result, report
// or message: short, and without control characters or angle brackets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevant {

// The first n characters (Unicode scalar values) of the text, with U+0000 to U+001F, U+007F,
// "<" and ">" each turned into one space. Invalid UTF-8 becomes U+FFFD first.
std::string clip_text(std::string_view text, std::size_t n);

}  // namespace brevant
