// Numbers a person types: option values and environment values are read as plain decimal only,
// so "0x10" or "16 hours" is refused rather than taken as something the owner did not write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevant {

// A finite number written in decimal: an optional sign, digits with an optional fraction, and an
// optional exponent ("-0", "0.5", ".5", "1e3"). Nothing for any other text: a hexadecimal form,
// the words for infinity and not-a-number, blanks or other text around it, or a value too large
// for a double.
std::optional<double> parse_decimal_number(std::string_view text);

// A whole number written in decimal digits only, after at most one "+", that is at most
// `largest`. Nothing for any other text ("0x10", "1e3", "-1", "5.0", blanks, trailing text).
std::optional<uint64_t> parse_decimal_count(std::string_view text, uint64_t largest);

}  // namespace brevant
