/*
 * Writes a prefixed message to standard error, flushes it and aborts without returning.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace brevant {

void fatal(std::string_view message) {
  std::fprintf(stderr, "brevant: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace brevant
