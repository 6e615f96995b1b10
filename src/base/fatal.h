// Programming errors and a failed operating-system random source end the program at once.
#pragma once

#include <string_view>

namespace brevant {

// Prints "brevant: " and the message on standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace brevant
