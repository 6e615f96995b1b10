// Following one access log from where the previous pass stopped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "watch/state/watch_state.h"

namespace brevant {

// The most read from one file in one pass.
inline constexpr std::size_t kLogWindow = 4 * 1024 * 1024;

// Hands `on_line` every whole line the file gained since the previous pass, at most one window
// of it, in file order, as text with invalid UTF-8 replaced; the file's offset moves past them.
// A file seen for the first time only has its size noted. A whole window without a line feed is
// one over-long line: it is consumed, and so is the rest of it up to its line feed, unread.
void follow_log(WebWatchState& web, const std::string& path,
                const std::function<void(std::string_view)>& on_line);

// Calls `on_line` with each line of the text, split at every line break (LF, VT, FF, CR, CR LF,
// U+001C to U+001E, U+0085, U+2028, U+2029). An empty piece after the last break is no line.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line);

}  // namespace brevant
