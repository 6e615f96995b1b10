// Numbers as the kernel writes them in its files and links: decimal, alone on their line.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace brevant::platform::linux_backend {

// True when `text` is a decimal number and nothing else (not empty, no sign, no spaces), which
// `out` then holds; false when it does not fit `Number`.
template <class Number>
bool whole_number(std::string_view text, Number& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The kernel's one-line files end in a line break (some in a space before it).
inline std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// The number a one-line file of the kernel holds; nothing when it holds anything else.
template <class Number>
std::optional<Number> kernel_number(std::string_view text) {
  Number number{};
  if (!whole_number(without_line_end(text), number)) return std::nullopt;
  return number;
}

}  // namespace brevant::platform::linux_backend
