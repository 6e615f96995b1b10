#include "support/mode_bits.h"

namespace brevant::testing {

bool has_mode_bits() {
  // Told by the standard library the program was built with, not by the platform seam, which a
  // test may have replaced with a fake Windows machine.
  return std::filesystem::path::preferred_separator == '/';
}

std::filesystem::perms mode_of(const std::string& path) {
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

}  // namespace brevant::testing
