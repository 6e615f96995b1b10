// Reading the environment the way every command does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevant {

// A variable's value; nothing when it is unset, empty or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

}  // namespace brevant
