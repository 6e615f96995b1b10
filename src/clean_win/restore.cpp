// Undoing the clean-up of a case. Only what the record plainly describes is put back: a file that
// lies in the case's own quarantine folder, to a place where nothing is, through no link; a Run
// value under one of the Run keys. Everything else stays in the record.
#include <algorithm>

#include "base/case_id.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "clean_win/paths.h"
#include "clean_win/record_file.h"
#include "platform/platform.h"
#include "win/win.h"

namespace brevant {
namespace {

enum class Undo { undone, dropped, left };

constexpr std::string_view kRunTail = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunOnceTail = "\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

bool is_run_key(std::string_view key) {
  if (key == "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run" ||
      key == "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce" ||
      key == "HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run") {
    return true;
  }
  constexpr std::string_view kUsers = "Registry::HKEY_USERS\\";
  if (!key.starts_with(kUsers)) return false;
  std::string_view rest = key.substr(kUsers.size());
  std::size_t cut = rest.find('\\');
  if (cut == 0 || cut == std::string_view::npos) return false;
  std::string_view tail = rest.substr(cut);
  return tail == kRunTail || tail == kRunOnceTail;
}

std::string text_member(const Json& step, std::string_view name) {
  return json_text(step, name).value_or("");
}

std::string undo_command(const std::string& what, const Json& step) {
  if (what == "run") {
    return "New-ItemProperty -LiteralPath " + q(text_member(step, "key")) + " -Name " +
           q(text_member(step, "name")) + " -Value " + q(text_member(step, "value")) +
           " -PropertyType " +
           (json_member(step, "expand") != nullptr && *json_member(step, "expand") == Json(true)
                ? "ExpandString"
                : "String") +
           " -Force | Out-Null";
  }
  if (what == "task") {
    return "Enable-ScheduledTask -TaskPath " + q(text_member(step, "path")) + " -TaskName " +
           q(text_member(step, "name")) + " | Out-Null";
  }
  return "Set-Service -Name " + q(text_member(step, "name")) + " -StartupType " +
         (text_member(step, "start") == "Manual" ? "Manual" : "Automatic");
}

bool same_place(const std::string& a, const std::string& b) {
  auto full_a = platform::files().full_path(a);
  auto full_b = platform::files().full_path(b);
  return full_a && full_b && *full_a == *full_b;
}

// "kept" is a regular file directly inside the case's quarantine folder; nothing is at "where"
// and no folder on the way there is a link.
bool may_put_back(std::string_view state_folder, std::string_view case_id, const std::string& kept,
                  const std::string& where) {
  if (kept.empty() || where.empty() || has_dot_component(kept)) return false;
  if (!same_place(parent_text(kept), quarantine_folder(state_folder, case_id))) return false;
  platform::FileSystem& files = platform::files();
  auto kept_info = files.stat(kept, false);
  if (!kept_info || kept_info->kind != platform::FileKind::file) return false;
  auto where_info = files.stat(where, false);
  if (!where_info || where_info->kind != platform::FileKind::missing) return false;
  std::string parent = parent_text(where);
  return parent.empty() || !has_link_component(parent);
}

bool put_back(const Json& step) {
  std::string kept = text_member(step, "kept");
  std::string where = text_member(step, "where");
  platform::FileSystem& files = platform::files();
  (void)files.set_read_only(kept, false);
  std::string parent = parent_text(where);
  if (!parent.empty()) (void)files.create_directories(parent, false);
  bool moved = files.rename_no_replace(kept, where).has_value();
  if (!moved && files.copy_file_exclusive(kept, where)) {
    moved = files.remove_file(kept).has_value();
    if (!moved) (void)files.remove_file(where);  // the file stays whole where it was
  }
  if (!moved) {
    (void)files.set_read_only(kept, true);
    return false;
  }
  std::optional<int64_t> mode;
  if (const Json* member = json_member(step, "mode")) mode = json_i64(*member);
  if (mode && *mode >= 0 && (*mode & 0200) == 0) set_read_only(where);
  return true;
}

Undo undo_step(std::string_view state_folder, std::string_view case_id, const Json& step) {
  std::optional<std::string> what = json_text(step, "do");
  if (what != "run" && what != "task" && what != "service" && what != "moved") {
    return Undo::dropped;
  }
  std::string where = text_member(step, "where");
  if (*what == "run" && !is_run_key(text_member(step, "key"))) return Undo::left;
  if (*what == "moved" && !may_put_back(state_folder, case_id, text_member(step, "kept"), where)) {
    return Undo::left;
  }
  // Allowed before the undo, so a running agent does not disable the place again at once.
  bool allows = *what != "moved" || text_member(step, "kind") == "startup folder item";
  bool added = allows && allow_startup_item(state_folder, where);
  bool done = *what == "moved" ? put_back(step) : run_powershell_checked(undo_command(*what, step));
  if (done) return Undo::undone;
  if (added) remove_startup_allowed(state_folder, {to_lower(where)});
  return Undo::left;
}

}  // namespace

void set_read_only(const std::string& path) {
  (void)platform::files().set_read_only(path, true);
}

Result<RestoreCounts> restore_cleanup(std::string_view state_folder, std::string_view case_id,
                                      double now) {
  if (!is_case_id(case_id)) return RestoreCounts{};
  std::string path = cleanup_record_path(state_folder, case_id);
  RecordRead record = read_cleanup_record(path);
  if (record.state == RecordState::missing) return RestoreCounts{};
  if (record.state != RecordState::record) {
    return fail("The clean-up record " + path + " is damaged or unreadable; nothing was put back.");
  }
  RestoreCounts counts;
  std::vector<Json> finished;  // undone or dropped: these leave the record
  for (auto step = record.steps.rbegin(); step != record.steps.rend(); ++step) {
    Undo undo = undo_step(state_folder, case_id, *step);
    if (undo == Undo::left) {
      ++counts.left;
      continue;
    }
    if (undo == Undo::undone) ++counts.restored;
    finished.push_back(*step);
  }
  // The record is read again: a clean-up may have added steps meanwhile, and they stay.
  auto remaining = change_cleanup_record(state_folder, case_id, now, [&](std::vector<Json>& steps) {
    for (const Json& done : finished) {
      auto found = std::find(steps.begin(), steps.end(), done);
      if (found != steps.end()) steps.erase(found);
    }
  });
  if (remaining) counts.left = *remaining;
  if (remaining == 0u) {
    // Only an empty folder goes: a file still in it is somebody's only copy.
    (void)platform::files().remove_empty_folder(quarantine_folder(state_folder, case_id));
  }
  return counts;
}

}  // namespace brevant
