// Following one access log from where the previous pass stopped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "watch/state/watch_state.h"
#include "web/byte_scan.h"

namespace brevant {

// The most read from one file in one pass.
inline constexpr std::size_t kLogWindow = 4 * 1024 * 1024;

// Hands `on_line` every whole line the file gained since the previous pass, at most one window
// of it, in file order, as text with invalid UTF-8 replaced; the file's offset moves past them.
// A file seen for the first time only has its size noted. A whole window without a line feed is
// one over-long line: it is consumed, and so is the rest of it up to its line feed, unread.
void follow_log(WebWatchState& web, const std::string& path,
                const std::function<void(std::string_view)>& on_line);

// What `follow_log` reads, handed on as runs of whole lines: each run is text that ends just
// before a line feed, and its lines are those `for_each_line` finds in it. For a reader that
// splits the lines itself, without a call through `std::function` for each.
void follow_log_text(WebWatchState& web, const std::string& path,
                     const std::function<void(std::string_view)>& on_text);

// Calls `on_line` with each line of the text, split at every line break (LF, VT, FF, CR, CR LF,
// U+001C to U+001E, U+0085, U+2028, U+2029). An empty piece after the last break is no line.
// Inline, so that the call for each line can be too.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
  std::size_t start = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Every line break begins with a control character below 0x1F or a byte outside ASCII.
  for_each_unplain_byte(text, 0x1F, [&](std::size_t i) {
    const unsigned char b = byte(i);
    std::size_t length = 0;  // of the line break at i, 0 when there is none
    if (b == '\r') {
      length = i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
    } else if ((b >= 0x0A && b <= 0x0C) || (b >= 0x1C && b <= 0x1E)) {
      length = 1;
    } else if (b == 0xC2 && i + 1 < n && byte(i + 1) == 0x85) {
      length = 2;  // U+0085
    } else if (b == 0xE2 && i + 2 < n && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      length = 3;  // U+2028, U+2029
    }
    if (length == 0) return i + 1;
    on_line(text.substr(start, i - start));
    start = i + length;
    return start;
  });
  if (start < n) on_line(text.substr(start));
}

}  // namespace brevant
