#include "platform/held_files.h"

#include <windows.h>

#include <string>

namespace brevant::platform {
namespace {

// As long as Linux lets a lease holder keep a file by default.
constexpr double kWait = 45;

bool names_error(std::string_view error, unsigned long code) {
  return error.find("(os error " + std::to_string(code) + ")") != std::string_view::npos;
}

}  // namespace

bool is_held_by_another(std::string_view error) {
  return names_error(error, ERROR_SHARING_VIOLATION) || names_error(error, ERROR_LOCK_VIOLATION);
}

double held_file_wait_seconds() {
  return kWait;
}

}  // namespace brevant::platform
