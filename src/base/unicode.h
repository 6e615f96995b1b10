// Unicode helpers: one lower-casing function for the whole program (keys written by one module
// are matched by another), the White_Space property, and lossy decoding of machine bytes (whose
// decoder the platform backends share).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace brevant {

// Full Unicode lower-casing (root locale) of UTF-8 text; invalid bytes become U+FFFD first.
std::string to_lower(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text with leading and trailing White_Space characters removed.
std::string_view trim_white_space(std::string_view text);

// The pieces of a text between runs of White_Space characters, empty ones dropped. Pieces of
// invalid UTF-8 text keep their bytes as they are.
std::vector<std::string_view> white_space_fields(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// UTF-16 units (as from a Windows API) to UTF-8, unpaired surrogates as U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// The UTF-8 decoder and encoder, shared with the platform backends.
using platform::append_utf8;
using platform::decode_lossy;
using platform::is_valid_utf8;
using platform::next_char;

}  // namespace brevant
