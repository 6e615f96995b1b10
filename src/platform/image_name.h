// The name a program goes by, taken from its image path the same way wherever a name is needed
// (the process table, the start lookups), so every caller agrees on it.
#pragma once

#include <string>
#include <string_view>

namespace brevant::platform {

// The part of the path after its last "\" or "/" (the whole path when it has neither). Marks the
// Linux kernel adds to the path of an image are not part of the name: the " (deleted)" after a
// file removed or replaced since it was run, and the "memfd:" before a program run from memory,
// so "/memfd:dash (deleted)" is named "dash".
std::string image_name(std::string_view path);

}  // namespace brevant::platform
