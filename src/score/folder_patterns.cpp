/*
 * Fixed patterns recognise paths in widely writable folders, and one look-up picks the pattern by
 * system.
 */
#include "score/score.h"

namespace brevant {

// The closing backslash is required: "C:\Temp\a.exe" matches, "C:\Temp" alone does not.
constinit const FixedPattern WINDOWS_WRITABLE_FOLDER(
    R"re((?i)\\(AppData|Temp|Tmp|Downloads|Users\\Public|ProgramData|Windows\\Tasks)\\)re");
// The temporary folders must start the path, while "/Downloads/" and "/.cache/" may stand anywhere
// in it.
constinit const FixedPattern UNIX_WRITABLE_FOLDER(
    R"re(^(/tmp/|/var/tmp/|/dev/shm/|/private/tmp/|/private/var/tmp/)|/(Downloads|\.cache)/)re");
constinit const FixedPattern UNIX_TEMP_PREFIX(
    R"re(^(/tmp/|/var/tmp/|/dev/shm/|/private/tmp/|/private/var/tmp/))re");
constinit const FixedPattern USER_WRITABLE_DIR(R"re((?i)\\(Temp|Tmp|Downloads|Users\\Public)\\)re");
constinit const FixedPattern UNIX_TEMP_PATH(
    R"re((?:/tmp/|/var/tmp/|/dev/shm/|/private/tmp/|/private/var/tmp/)[^\s"'`;|&()<>]+)re");

bool in_writable_folder(std::string_view path, std::string_view system) {
  if (path.empty()) return false;
  return system == "windows" ? WINDOWS_WRITABLE_FOLDER.search(path)
                             : UNIX_WRITABLE_FOLDER.search(path);
}

}  // namespace brevant
