/*
 * Builds the places a clean-up works in by joining text alone, without creating or checking a
 * folder.
 */
#include "base/environment.h"
#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "platform/platform.h"

namespace brevant {

CleanupContext new_cleanup_context(std::string_view state_folder) {
  CleanupContext context;
  context.state_folder = std::string(state_folder);
  context.drive_root = env_text("SystemDrive").value_or("C:");
  // Windows reads a bare "C:" as the current folder of that drive; the separator makes it the
  // drive's root.
  context.drive_root += platform::system().path_separator();
  return context;
}

std::string cleanup_record_path(std::string_view state_folder, std::string_view case_id) {
  return join_path(join_path(state_folder, "cleanup"), std::string(case_id) + ".json");
}

std::string quarantine_folder(std::string_view state_folder, std::string_view case_id) {
  return join_path(join_path(state_folder, "quarantine"), case_id);
}

}  // namespace brevant
