#include "base/clip_text.h"

#include "base/unicode.h"

namespace brevant {

std::string clip_text(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() < n * 4 ? text.size() : n * 4);
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    char32_t c = next_char(text, pos);
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>') c = ' ';
    append_utf8(out, c);
  }
  return out;
}

}  // namespace brevant
