#include "clean_win/state_places.h"

#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "clean_win/paths.h"

namespace brevant {
namespace {

// The state folder as a path to open: "" is the working folder.
std::string folder_text(std::string_view state_folder) {
  return state_folder.empty() ? std::string(".") : std::string(state_folder);
}

Status check_place(platform::OpenFolder& folder) {
  Status checked = platform::files().check_private(folder);
  if (!checked) return fail("the folder " + folder.path() + " " + checked.error() + ".");
  return {};
}

// The stale temporary files directly in `folder`.
void sweep_folder(platform::OpenFolder& folder) {
  auto entries = folder.list();
  if (!entries) return;
  const int64_t now = platform::clock().filetime_now();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::file) continue;
    auto info = folder.entry(entry.name);
    if (!info || info->kind != platform::FileKind::file) continue;
    if (!is_stale_temporary(entry.name, info->modified, now)) continue;
    (void)platform::files().remove_entry(folder, entry.name);
  }
}

}  // namespace

Result<std::unique_ptr<platform::OpenFolder>> open_state_place(
    std::string_view state_folder, std::initializer_list<std::string_view> names, bool make) {
  platform::FileSystem& files = platform::files();
  if (make) {
    if (Status made = ensure_state_folder(state_folder); !made) return fail(made.error());
  }
  auto at = files.open_folder(folder_text(state_folder), platform::FolderWay::own);
  if (!at) return fail(at.error());
  for (std::string_view name : names) {
    auto child = files.open_child_folder(**at, std::string(name), make);
    if (!child) return fail(child.error());
    if (Status checked = check_place(**child); !checked) return fail(checked.error());
    at = std::move(child);
  }
  return at;
}

bool lies_in_state_folder(platform::OpenFolder& folder, std::string_view state_folder) {
  auto state = platform::files().open_folder(folder_text(state_folder), platform::FolderWay::own);
  if (!state) return true;
  auto state_real = (*state)->real_path();
  auto real = folder.real_path();
  if (!state_real || !real) return true;
  return lies_under(normalized_path(*real), normalized_path(*state_real));
}

void sweep_cleanup_leftovers(std::string_view state_folder) {
  auto cleanup = open_state_place(state_folder, {"cleanup"}, false);
  auto quarantine = open_state_place(state_folder, {"quarantine"}, false);
  if (!cleanup && !quarantine) return;  // nothing to sweep, and no lock file made for nothing
  auto lock = lock_state_folder(state_folder);
  if (!lock) return;
  if (cleanup) sweep_folder(**cleanup);
  if (!quarantine) return;
  auto cases = (*quarantine)->list();
  if (!cases) return;
  for (const platform::DirEntry& entry : *cases) {
    if (entry.kind != platform::FileKind::directory) continue;
    auto held = open_state_place(state_folder, {"quarantine", entry.name}, false);
    if (held) sweep_folder(**held);
  }
}

}  // namespace brevant
