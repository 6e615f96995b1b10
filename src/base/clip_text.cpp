#include "base/clip_text.h"

#include <algorithm>

#include "base/unicode.h"

namespace brevant {
namespace {

// Printable ASCII other than angle brackets: kept as it is.
bool is_plain(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '<' && c != '>';
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() < n * 4 ? text.size() : n * 4);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (count < n && pos < text.size()) {
    // Runs of plain ASCII, most texts from end to end, are copied whole.
    std::size_t end = pos;
    std::size_t limit = pos + std::min(n - count, text.size() - pos);
    while (end < limit && is_plain(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(pos, end - pos));
    count += end - pos;
    pos = end;
    if (count == n || pos == text.size()) break;
    // Then one character that is not: other ASCII becomes a space, the rest is decoded.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out.push_back(' ');
      ++pos;
    } else {
      append_utf8(out, next_char(text, pos));
    }
    ++count;
  }
  return out;
}

}  // namespace brevant
