// Following one access log from where the previous pass stopped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "watch/state/watch_state.h"

namespace brevant {

// The most read from one file in one pass.
inline constexpr std::size_t kLogWindow = 4 * 1024 * 1024;

// The whole lines the file gained since the previous pass (at most one window), as text with
// invalid UTF-8 replaced, without the last line feed; the file's offset moves past them. Nothing
// when the file is seen for the first time (only its size is noted), has nothing new, holds no
// whole line yet, or cannot be read.
std::optional<std::string> read_new_lines(WebWatchState& web, const std::string& path);

// Calls `on_line` with each line of the text, split at every line break (LF, VT, FF, CR, CR LF,
// U+001C to U+001E, U+0085, U+2028, U+2029). An empty piece after the last break is no line.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line);

}  // namespace brevant
