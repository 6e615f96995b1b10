// Lines printed for the user: each written whole with its line break and flushed at once, so a
// long-running loop's output appears as it happens.
#pragma once

#include <string_view>

namespace brevant {

void print_line(std::string_view text);        // to standard output
void print_error_line(std::string_view text);  // to standard error

}  // namespace brevant
