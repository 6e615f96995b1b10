// Unicode helpers: one lower-casing function for the whole program (keys written by one module
// are matched by another), the White_Space property, and lossy decoding of machine bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevant {

// Full Unicode lower-casing (root locale) of UTF-8 text; invalid bytes become U+FFFD first.
std::string to_lower(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text with leading and trailing White_Space characters removed.
std::string_view trim_white_space(std::string_view text);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// UTF-16 units (as from a Windows API) to UTF-8, unpaired surrogates as U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// Decodes one scalar value of valid UTF-8 text at `pos` and advances `pos` past it.
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace brevant
