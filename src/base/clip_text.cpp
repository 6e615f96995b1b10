#include "base/clip_text.h"

#include <algorithm>

#include "base/unicode.h"

namespace brevant {
namespace {

bool is_blanked(unsigned char c) { return c < 0x20 || c == 0x7F || c == '<' || c == '>'; }

}  // namespace

std::string clip_text(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() < n * 4 ? text.size() : n * 4);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (count < n && pos < text.size()) {
    // Runs of ASCII are copied whole (most texts are nothing else), then blanked where needed.
    std::size_t end = pos;
    std::size_t limit = pos + std::min(n - count, text.size() - pos);
    while (end < limit && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > pos) {
      std::size_t start = out.size();
      out.append(text.substr(pos, end - pos));
      for (std::size_t i = start; i < out.size(); ++i) {
        if (is_blanked(static_cast<unsigned char>(out[i]))) out[i] = ' ';
      }
      count += end - pos;
      pos = end;
      continue;
    }
    append_utf8(out, next_char(text, pos));
    ++count;
  }
  return out;
}

}  // namespace brevant
