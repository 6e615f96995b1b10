// Lines printed for the user: each written whole with its line break and flushed at once, so a
// long-running loop's output appears as it happens. A line that cannot be written (a full
// device, a closed output) does not stop the caller: the first such failure of standard output
// is kept, and a command that ends asks for it so that it does not report success.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevant {

void print_line(std::string_view text);        // to standard output
void print_error_line(std::string_view text);  // to standard error

// Records that standard output is lost (closed when the program started), with the system's
// error text.
void note_standard_output_lost(std::string error);

// Flushes standard output and gives the system's error of the first line that could not be
// written to it, if any.
std::optional<std::string> standard_output_error();

}  // namespace brevant
