// UTF-8 decoding and encoding for the whole program, down here so that the backends, which turn
// the system's texts into the program's, and the modules above them replace broken input alike.
// Lossy throughout: every invalid sequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brevant::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one character at `pos` and advances `pos` past it. An invalid sequence gives U+FFFD
// and advances past its longest valid beginning (at least one byte), so each broken sequence is
// replaced once and the character after it is kept.
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// UTF-16 units (char16_t, or the 16-bit wchar_t of Windows) to UTF-8, unpaired surrogates as
// U+FFFD.
template <typename Unit>
requires(sizeof(Unit) == 2) std::string utf16_to_utf8(std::basic_string_view<Unit> units) {
  auto is_high = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto is_low = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  auto unit_at = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<uint16_t>(units[i]));
  };
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = unit_at(i);
    if (is_high(u) && i + 1 < units.size() && is_low(unit_at(i + 1))) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00));
      ++i;
    } else {
      append_utf8(out, is_high(u) || is_low(u) ? kReplacementCharacter : u);
    }
  }
  return out;
}

}  // namespace brevant::platform
