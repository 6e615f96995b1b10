#include "base/unicode.h"
#include "score/score.h"

namespace brevant {

bool is_protected_program(std::string_view name, std::string_view path, uint32_t pid,
                          const std::set<uint32_t>& keep) {
  if (keep.contains(pid) || pid <= 4) return true;
  std::string lower_name = to_lower(name);
  if (BROWSER_NAMES.contains(lower_name) || EVERYDAY_PROGRAMS.contains(lower_name)) return true;
  if (!CORE_SYSTEM_NAMES.contains(lower_name) && !WEB_SERVER_PREFIXES.starts(lower_name))
    return false;
  // A copy of a system program's name in a temporary or downloads folder is not protected.
  return path.empty() || (!UNIX_TEMP_PREFIX.search(path) && !USER_WRITABLE_DIR.search(path));
}

}  // namespace brevant
