/*
 * Reads a variable through the platform layer and treats unset, empty and invalid UTF-8 values
 * alike.
 */
#include "base/environment.h"

#include "base/unicode.h"
#include "platform/platform.h"

namespace brevant {

std::optional<std::string> env_text(std::string_view name) {
  auto value = platform::environment().get(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace brevant
