/*
 * Saves the startup baseline as JSON in the folder cut from its own path, and gives up quietly
 * when that folder cannot be ensured.
 */
#include "startup_win/baseline_file.h"

#include "base/json.h"
#include "base/state_files.h"
#include "platform/platform.h"

namespace brevant::startup {

std::string baseline_folder(const std::string& baseline_path) {
  char separator = platform::system().path_separator();
  // Where "/" separates, a backslash is an ordinary character in a name, so only "/" may cut
  // there.
  std::size_t cut = baseline_path.find_last_of(separator == '/' ? "/" : "/\\");
  return cut == std::string::npos ? std::string() : baseline_path.substr(0, cut);
}

void write_startup_baseline(const StartupBaseline& baseline) {
  std::string folder = baseline_folder(baseline.path);
  if (!ensure_state_folder(folder)) return;
  (void)write_replace(baseline.path, dump_json(Json(baseline.fingerprints)));
}

}  // namespace brevant::startup
