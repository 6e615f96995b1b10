// Random bytes from the operating system, as they are (hash keys) or as lower-case hexadecimal
// (salts, temporary names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevant {

// 2·n lower-case hexadecimal digits of n random bytes. A failed random source is fatal.
std::string random_hex(std::size_t n);

// Fills the buffer with n random bytes. A failed random source is fatal.
void fill_random(unsigned char* buffer, std::size_t n);

// True when the text is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

// Lower-case hexadecimal of the given bytes, high half first.
std::string to_hex(std::string_view bytes);

}  // namespace brevant
