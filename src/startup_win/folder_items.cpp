/*
 * Lists the files in the shared Startup folder and in each user's, one entry per file with its
 * modification stamp. Folders that cannot be listed are passed over, so one unreadable profile
 * does not hide the others.
 */
#include "base/state_files.h"
#include "startup_win/listing.h"

namespace brevant::startup {
namespace {

// Both limits count directory entries as listed, before any test, so skipped ones use up places
// too.
constexpr std::size_t kUserFolders = 200;
constexpr std::size_t kItemsPerFolder = 100;

// Compares without regard to ASCII case, so "Desktop.INI" matches as well.
bool is_desktop_ini(std::string_view name) {
  constexpr std::string_view kName = "desktop.ini";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

std::vector<std::string> startup_folders(const StartupPlaces& places) {
  std::vector<std::string> folders;
  if (places.program_data) {
    folders.push_back(join_parts(*places.program_data,
                                 {"Microsoft", "Windows", "Start Menu", "Programs", "StartUp"}));
  }
  // Without a drive root or a readable Users folder, the shared folder is still returned.
  if (!places.drive_root) return folders;
  std::string users = join_path(*places.drive_root, "Users");
  auto listed = platform::files().list_directory(users);
  if (!listed) return folders;
  std::size_t taken = 0;
  for (const platform::DirEntry& entry : *listed) {
    // The count rises after the comparison, so entry 200 is taken and entry 201 ends the loop.
    if (taken++ == kUserFolders) break;
    // Nothing checks here that the folder exists; a missing one fails to list later and is
    // skipped.
    folders.push_back(join_parts(
        join_path(users, entry.name),
        {"AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Startup"}));
  }
  return folders;
}

}  // namespace

void list_folder_items(const StartupPlaces& places, std::vector<StartupEntry>& out) {
  platform::FileSystem& files = platform::files();
  for (const std::string& folder : startup_folders(places)) {
    auto listed = files.list_directory(folder);
    if (!listed) continue;
    std::size_t taken = 0;
    for (const platform::DirEntry& entry : *listed) {
      if (taken++ == kItemsPerFolder) break;
      std::string path = join_path(folder, entry.name);
      auto info = files.stat(path, true);
      if (!info || info->kind != platform::FileKind::file || is_desktop_ini(entry.name)) continue;
      auto stamp = modification_stamp(info->modified, info->size);
      // A file dated before the Unix epoch has no stamp and is left out.
      if (!stamp) continue;
      out.push_back(StartupEntry{path, std::move(*stamp), "startup folder item", FolderItem{path}});
    }
  }
}

}  // namespace brevant::startup
