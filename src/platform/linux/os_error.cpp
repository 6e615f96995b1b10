#include <cstring>

#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {

std::string os_error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace brevant::platform::linux_backend
