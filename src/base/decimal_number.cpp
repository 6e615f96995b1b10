/*
 * Checks typed numbers character by character before giving a value: decimals pass a form check
 * and then strtod, while counts are built digit by digit under a caller's limit.
 */
#include "base/decimal_number.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace brevant {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number of digits from `at` on.
std::size_t digits_from(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - at;
}

// Whether the text is a sign, digits with an optional fraction, and an optional exponent.
bool is_decimal_form(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t whole = digits_from(text, at);
  at += whole;
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    fraction = digits_from(text, ++at);
    at += fraction;
  }
  // One side of the point may be empty, so "5." and ".5" pass while "." does not.
  if (whole == 0 && fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent = digits_from(text, at);
    if (exponent == 0) return false;
    at += exponent;
  }
  return at == text.size();
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
  // strtod alone would also take hexadecimal, "inf", "nan" and leading blanks, and would ignore
  // trailing text.
  if (!is_decimal_form(text)) return std::nullopt;
  std::string copy(text);  // the conversion needs the text's end marked
  double value = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<uint64_t> parse_decimal_count(std::string_view text, uint64_t largest) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit against the limit without overflowing; the first test keeps largest
    // - digit from wrapping. With largest 255 and value 25, digit 5 passes (250 / 10 = 25) and
    // digit 6 is refused (249 / 10 = 24).
    if (digit > largest || value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace brevant
