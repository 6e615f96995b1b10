/*
 * Looks for EXDEV's number in the error's text, parentheses included, so 18 never matches 180.
 */
#include "platform/move_errors.h"

#include <cerrno>
#include <string>

namespace brevant::platform {

bool is_across_file_systems(std::string_view error) {
  return error.find("(os error " + std::to_string(EXDEV) + ")") != std::string_view::npos;
}

}  // namespace brevant::platform
