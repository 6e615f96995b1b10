/*
 * Tells a move across volumes from other failures by the "(os error 17)" in its text.
 */
#include "platform/move_errors.h"

#include <windows.h>

#include <string>

namespace brevant::platform {

bool is_across_file_systems(std::string_view error) {
  return error.find("(os error " + std::to_string(ERROR_NOT_SAME_DEVICE) + ")") !=
         std::string_view::npos;
}

}  // namespace brevant::platform
