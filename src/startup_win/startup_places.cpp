/*
 * Finds the machine's folders from environment variables, with defaults built on the system drive,
 * and joins paths below them. A place that fails the absolute-path check stays empty, so callers
 * must test it before use.
 */
#include "base/environment.h"
#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "startup_win/listing.h"

namespace brevant::startup {
namespace {

// A place that is not an absolute path here names nothing.
std::optional<std::string> if_absolute(std::string path) {
  if (!is_absolute_place(path)) return std::nullopt;
  return path;
}

}  // namespace

std::string join_parts(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (std::string_view part : parts) out = join_path(out, part);
  return out;
}

StartupPlaces startup_places() {
  std::string drive = env_text("SystemDrive").value_or("C:");
  // The separator turns "C:" into "C:\"; a bare drive letter would mean the current folder on that
  // drive.
  drive.push_back(platform::system().path_separator());
  StartupPlaces places;
  places.program_data =
      if_absolute(env_text("ProgramData").value_or(join_path(drive, "ProgramData")));
  places.windows_folder = if_absolute(env_text("SystemRoot").value_or(join_path(drive, "Windows")));
  // Moved last, because both defaults above still need drive.
  places.drive_root = if_absolute(std::move(drive));
  return places;
}

}  // namespace brevant::startup
