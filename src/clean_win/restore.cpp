// Undoing the clean-up of a case. Only what the record plainly describes is put back: a file that
// lies in the case's own quarantine folder, to a place where nothing is, through no link; a Run
// value under one of the Run keys. Everything else stays in the record.
#include <algorithm>

#include "base/case_id.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "clean_win/moves.h"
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

// What a "moved" step names: the quarantined file, directly inside the case's quarantine folder,
// and the place to put it back, an absolute path outside the state folder.
struct PutBack {
  Place kept;
  Place where;
};

std::optional<PutBack> put_back_places(std::string_view state_folder, std::string_view case_id,
                                       const Json& step) {
  std::string kept = text_member(step, "kept");
  std::string where = text_member(step, "where");
  if (kept.empty() || has_dot_component(kept) || !is_absolute_place(where)) return std::nullopt;
  if (!same_place(parent_text(kept), quarantine_folder(state_folder, case_id))) return std::nullopt;
  if (lies_under(normalized_path(where), normalized_path(state_folder))) return std::nullopt;
  auto kept_place = split_place(kept);
  auto where_place = split_place(where);
  if (!kept_place || !where_place) return std::nullopt;
  return PutBack{std::move(*kept_place), std::move(*where_place)};
}

// The permission bits the file gets back before it moves: those recorded with the step, else
// (a record written before they were) today's undo of the read-only mark, the owner's write bit.
uint32_t permissions_to_give_back(const Json& step, uint32_t quarantined) {
  std::optional<int64_t> perms;
  if (const Json* member = json_member(step, "perms")) perms = json_i64(*member);
  if (perms && *perms >= 0 && *perms <= 07777) return static_cast<uint32_t>(*perms);
  return quarantined | 0200u;
}

// A record written before the bits were kept marks the file read-only again when "mode" says it
// was.
bool read_only_again(const Json& step) {
  if (json_member(step, "perms") != nullptr) return false;
  std::optional<int64_t> mode;
  if (const Json* member = json_member(step, "mode")) mode = json_i64(*member);
  return mode && *mode >= 0 && (*mode & 0200) == 0;
}

// The put-back already happened (a restore cut short before it could rewrite the record, or a
// clean-up that wrote its step and then could not move the file): the file is in its place and
// gone from the quarantine folder.
bool already_back(const Place& where) {
  auto folder = platform::files().open_folder(where.folder, platform::FolderWay::no_links);
  if (!folder) return false;
  auto info = (*folder)->entry(where.name);
  return info && info->kind == platform::FileKind::file;
}

Undo put_back(platform::OpenFolder& quarantine, const PutBack& places, const Json& step) {
  platform::FileSystem& files = platform::files();
  auto kept = quarantine.entry(places.kept.name);
  if (!kept) return Undo::left;
  if (kept->kind == platform::FileKind::missing) {
    return already_back(places.where) ? Undo::undone : Undo::left;
  }
  if (kept->kind != platform::FileKind::file) return Undo::left;
  auto folder = files.open_folder(places.where.folder, platform::FolderWay::no_links_make);
  if (!folder) return Undo::left;
  auto there = (*folder)->entry(places.where.name);
  if (!there || there->kind != platform::FileKind::missing) return Undo::left;  // never replaced

  uint32_t bits = permissions_to_give_back(step, kept->permissions);
  (void)files.set_entry_permissions(quarantine, places.kept.name, bits);
  if (!move_between(quarantine, places.kept.name, **folder, places.where.name)) {
    (void)files.set_entry_permissions(quarantine, places.kept.name, kept->permissions);
    return Undo::left;
  }
  if (read_only_again(step)) {
    (void)files.set_entry_permissions(**folder, places.where.name, bits & ~0222u);
  }
  return Undo::undone;
}

Undo put_back_moved(std::string_view state_folder, std::string_view case_id, const Json& step) {
  std::optional<PutBack> places = put_back_places(state_folder, case_id, step);
  if (!places) return Undo::left;
  auto quarantine = platform::files().open_folder(places->kept.folder, platform::FolderWay::own);
  if (!quarantine) return Undo::left;
  return put_back(**quarantine, *places, step);
}

Undo undo_step(std::string_view state_folder, std::string_view case_id, const Json& step) {
  std::optional<std::string> what = json_text(step, "do");
  if (what != "run" && what != "task" && what != "service" && what != "moved") {
    return Undo::dropped;
  }
  std::string where = text_member(step, "where");
  if (*what == "run" && !is_run_key(text_member(step, "key"))) return Undo::left;
  if (*what == "moved" && !put_back_places(state_folder, case_id, step)) return Undo::left;
  // Allowed before the undo, so a running agent does not disable the place again at once.
  bool allows = *what != "moved" || text_member(step, "kind") == "startup folder item";
  bool added = allows && allow_startup_item(state_folder, where);
  bool done = *what == "moved" ? put_back_moved(state_folder, case_id, step) == Undo::undone
                               : run_powershell_checked(undo_command(*what, step));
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
