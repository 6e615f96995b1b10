/*
 * Lists the files under the Windows Tasks folder as scheduled-task entries. walk_folder_files
 * collects paths first, then list_task_files stamps each file and splits its relative path into
 * task folder and name. The file's content is not read here: time and size serve as the
 * fingerprint.
 */
#include "base/state_files.h"
#include "startup_win/listing.h"

namespace brevant::startup {
namespace {

constexpr int kDeepest = 8;
constexpr std::size_t kMostTasks = 3000;

}  // namespace

void walk_folder_files(const std::string& folder, const std::string& relative, int depth,
                       std::vector<FoundTask>& found) {
  // The top folder is depth 0, so folders up to 8 levels below it are listed. The count is tested
  // again in the loop because one folder can reach the cap by itself.
  if (depth > kDeepest || found.size() >= kMostTasks) return;
  auto listed = platform::files().list_directory(folder);
  if (!listed) return;
  for (const platform::DirEntry& entry : *listed) {
    // Task keys use "\" whatever the platform's separator.
    std::string inner = relative.empty() ? entry.name : relative + "\\" + entry.name;
    if (entry.kind == platform::FileKind::directory) {
      walk_folder_files(join_path(folder, entry.name), inner, depth + 1, found);
    } else if (entry.kind == platform::FileKind::file && found.size() < kMostTasks) {
      found.push_back(FoundTask{join_path(folder, entry.name), std::move(inner)});
    }
  }
}

void list_task_files(const StartupPlaces& places, std::vector<StartupEntry>& out) {
  if (!places.windows_folder) return;
  std::vector<FoundTask> found;
  walk_folder_files(join_parts(*places.windows_folder, {"System32", "Tasks"}), "", 0, found);
  for (FoundTask& task : found) {
    auto info = platform::files().stat(task.path, true);
    if (!info || info->kind == platform::FileKind::missing) continue;
    auto stamp = modification_stamp(info->modified, info->size);
    if (!stamp) continue;
    std::string key = "\\" + task.relative;
    // For "\Vendor\Job" the cut is 7, giving the folder "\Vendor\" and the name "Job"; a top-level
    // task gets the folder "\".
    std::size_t cut = key.rfind('\\');
    TaskFile file{std::move(task.path), key.substr(0, cut + 1), key.substr(cut + 1)};
    out.push_back(
        StartupEntry{std::move(key), std::move(*stamp), "scheduled task", std::move(file)});
  }
}

}  // namespace brevant::startup
