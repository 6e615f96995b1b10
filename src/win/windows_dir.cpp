/*
 * Yields the Windows folder in lower case with exactly one trailing backslash, however many
 * SystemRoot ends in.
 */
#include "base/environment.h"
#include "base/unicode.h"
#include "win/win.h"

namespace brevant {

std::string windows_dir() {
  std::string folder = to_lower(env_text("SystemRoot").value_or("C:\\Windows"));
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  folder += '\\';
  return folder;
}

}  // namespace brevant
