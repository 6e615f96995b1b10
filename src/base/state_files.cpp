#include "base/state_files.h"

#include "base/random_hex.h"

namespace brevant {

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  char sep = platform::system().path_separator();
  std::string out(folder);
  if (out.back() != sep && out.back() != '/') out.push_back(sep);
  out.append(name);
  return out;
}

Status write_replace(const std::string& target, std::string_view bytes) {
  std::string temporary = target + "." + random_hex(6) + ".tmp";
  platform::FileSystem& files = platform::files();
  Status written = files.write_file(temporary, bytes, true);
  if (written) written = files.rename(temporary, target);
  if (!written) {
    (void)files.remove_file(temporary);  // may not exist when the create failed
    return written;
  }
  return {};
}

Result<std::unique_ptr<platform::FileLock>> lock_state_folder(std::string_view folder) {
  return platform::files().lock_file(join_path(folder, ".lock"));
}

Status ensure_state_folder(std::string_view folder) {
  if (folder.empty()) return {};
  std::string path(folder);
  auto info = platform::files().stat(path, true);
  if (info && info->kind == platform::FileKind::directory) return {};
  return platform::files().create_directories(path, true);
}

Status remove_if_present(const std::string& path) {
  platform::FileSystem& files = platform::files();
  auto before = files.stat(path, false);
  if (before && before->kind == platform::FileKind::missing) return {};
  Status removed = files.remove_file(path);
  if (removed) return {};
  // Someone else may have removed it meanwhile.
  auto after = files.stat(path, false);
  if (after && after->kind == platform::FileKind::missing) return {};
  return removed;
}

}  // namespace brevant
