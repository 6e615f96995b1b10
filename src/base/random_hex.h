// Random bytes from the operating system as lower-case hexadecimal (salts, temporary names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevant {

// 2·n lower-case hexadecimal digits of n random bytes. A failed random source is fatal.
std::string random_hex(std::size_t n);

// Lower-case hexadecimal of the given bytes, high half first.
std::string to_hex(std::string_view bytes);

}  // namespace brevant
