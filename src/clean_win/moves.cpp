#include "clean_win/moves.h"

#include "clean_win/paths.h"

namespace brevant {

Result<Place> split_place(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  std::string folder = parent_text(path);
  if (parts.empty() || folder.empty()) return fail(std::string(path) + " names no file in a folder");
  std::string_view name = parts.back();
  if (name == "." || name == "..") return fail(std::string(path) + " names no file in a folder");
  // A drive's root is "C:\"; "C:" alone would be the working folder on that drive.
  if (folder.size() == 2 && folder[1] == ':') folder += platform::system().path_separator();
  return Place{std::move(folder), std::string(name)};
}

Status move_between(platform::OpenFolder& from, const std::string& name, platform::OpenFolder& to,
                    const std::string& to_name) {
  platform::FileSystem& files = platform::files();
  if (files.rename_entry(from, name, to, to_name)) return {};
  if (Status copied = files.copy_entry(from, name, to, to_name); !copied) return copied;
  if (Status removed = files.remove_entry(from, name); !removed) {
    (void)files.remove_entry(to, to_name);
    return removed;
  }
  return {};
}

}  // namespace brevant
