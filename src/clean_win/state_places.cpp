#include "clean_win/state_places.h"

#include "base/json.h"
#include "base/state_files.h"
#include "clean_win/case_lock.h"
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

// The file names that the records of a case (its record, and damaged ones put aside) could name
// in its quarantine folder; nothing when one of them cannot be read, so nothing is swept then.
struct NamedByRecords {
  bool known = false;
  std::vector<std::string> texts;  // the records' whole texts: a name in any of them is kept
};

NamedByRecords names_in_records(platform::OpenFolder* cleanup, bool no_records,
                                std::string_view case_id) {
  NamedByRecords named;
  if (cleanup == nullptr) {
    // No records folder at all: no record names anything.
    named.known = no_records;
    return named;
  }
  auto entries = cleanup->list();
  if (!entries) return named;
  for (const platform::DirEntry& entry : *entries) {
    // The case's lock file names nothing (and may be held by a restore).
    if (!entry.name.starts_with(case_id) || entry.name == case_lock_name(case_id)) continue;
    auto text = platform::files().read_file(join_path(cleanup->path(), entry.name));
    if (!text) return named;
    named.texts.push_back(std::move(*text));
  }
  named.known = true;
  return named;
}

// True when a record text names the file: as the last component of a "kept" path, in the JSON
// string form a record writes (the name is compared as written, escapes and all, and also
// unescaped for the plain names quarantine makes).
bool named_in(const NamedByRecords& named, std::string_view name) {
  std::string quoted = dump_json(Json(std::string(name)));
  std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  for (const std::string& text : named.texts) {
    if (text.find(inner) != std::string::npos || text.find(name) != std::string::npos) return true;
  }
  return false;
}

// `NN-<name>.<12 hex>.tmp`: the temporary of a copy into quarantine (its final names are numbered).
bool is_quarantine_temporary(std::string_view name) {
  if (!is_temporary_name(name)) return false;
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits >= 2 && digits < name.size() && name[digits] == '-';
}

// The stale temporary files directly in `folder`. In a case's quarantine folder (`named` given)
// only the temporaries of a copy into it, and never a file a record of the case names: a file
// quarantined under a name of that form is somebody's only copy.
void sweep_folder(platform::OpenFolder& folder, const NamedByRecords* named) {
  if (named != nullptr && !named->known) return;
  auto entries = folder.list();
  if (!entries) return;
  const int64_t now = platform::clock().filetime_now();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::file) continue;
    if (named != nullptr && (!is_quarantine_temporary(entry.name) || named_in(*named, entry.name)))
      continue;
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
  platform::FileSystem& files = platform::files();
  auto state = files.open_folder(folder_text(state_folder), platform::FolderWay::own);
  if (!state) {
    // A state folder not made yet holds nothing.
    auto info = files.stat(folder_text(state_folder), true);
    return !info || info->kind != platform::FileKind::missing;
  }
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
  if (cleanup) sweep_folder(**cleanup, nullptr);
  if (!quarantine) return;
  // A records folder that is there but could not be used might name anything.
  bool no_records = false;
  if (!cleanup) {
    auto info = platform::files().stat(join_path(folder_text(state_folder), "cleanup"), false);
    no_records = info && info->kind == platform::FileKind::missing;
  }
  auto cases = (*quarantine)->list();
  if (!cases) return;
  for (const platform::DirEntry& entry : *cases) {
    if (entry.kind != platform::FileKind::directory) continue;
    auto held = open_state_place(state_folder, {"quarantine", entry.name}, false);
    if (!held) continue;
    NamedByRecords named =
        names_in_records(cleanup ? cleanup->get() : nullptr, no_records, entry.name);
    sweep_folder(**held, &named);
  }
}

}  // namespace brevant
