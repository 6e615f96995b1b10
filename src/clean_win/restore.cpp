// Undoing the clean-up of a case. Only what the record plainly describes is put back: a file that
// lies in the case's own quarantine folder, to a place where nothing is, through no link; a Run
// value under one of the Run keys. Everything else stays in the record.
#include <algorithm>

#include "base/case_id.h"
#include "base/unicode.h"
#include "clean_win/case_lock.h"
#include "clean_win/clean_win.h"
#include "clean_win/identities.h"
#include "clean_win/moves.h"
#include "clean_win/paths.h"
#include "clean_win/record_file.h"
#include "clean_win/state_places.h"
#include "platform/platform.h"
#include "win/win.h"

namespace brevant {
namespace {

enum class Undo { undone, dropped, left };

// The member of a "moved" step that holds the identity of the copy a restore made at the place
// (across file systems), written before the copy bears its name.
constexpr std::string_view kPutBackKey = "put_back_as";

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

constexpr uint32_t kSetIdBits = 04000u | 02000u;

std::optional<std::string> recorded_text(const Json& step, std::string_view name) {
  return json_text(step, name);
}

// The quarantined file is the one its step recorded after the move (its identity there), so the
// judged file's mode, owner and set-id bits may go to it. A step that names another file that took
// the judged one's place never gives them; a step without identities (a record written before
// they were) reads as before.
bool is_file_recorded(const Json& step, const platform::EntryFacts& kept) {
  if (json_member(step, kSwappedKey) != nullptr) return false;
  if (!recorded_identity(step)) return json_member(step, "kept_as") == nullptr;
  std::optional<FileIdentity> after = recorded_identity(step, "kept_as");
  return after && *after == identity_of(kept);
}

// The permission bits the file gets back before it moves: those recorded with the step, else
// (a record written before they were) today's undo of the read-only mark, the owner's write bit,
// and the write bits taken again when "mode" says the file was read-only. The set-id bits come
// back only to the file whose owner and group the step recorded, and that has one name. A file
// that is not the one recorded, or that has more names (a change would reach them too), keeps
// the mode it has.
uint32_t permissions_to_give_back(const Json& step, const platform::EntryFacts& kept) {
  if (!is_file_recorded(step, kept) || kept.links > 1) return kept.permissions;
  std::optional<int64_t> perms;
  if (const Json* member = json_member(step, "perms")) perms = json_i64(*member);
  uint32_t bits = kept.permissions | 0200u;
  if (perms && *perms >= 0 && *perms <= 07777) {
    bits = static_cast<uint32_t>(*perms);
  } else {
    std::optional<int64_t> mode;
    if (const Json* member = json_member(step, "mode")) mode = json_i64(*member);
    if (mode && *mode >= 0 && (*mode & 0200) == 0) bits &= ~0222u;
  }
  std::optional<std::string> owner = recorded_text(step, "owner");
  bool same_owner = owner == kept.owner && recorded_text(step, "group") == kept.group;
  // Not the file the step recorded (another one was left in its place): it keeps its mode.
  if (owner && !same_owner) return kept.permissions;
  if (!same_owner) bits &= ~kSetIdBits;
  return bits;
}

// The quarantined file still holds the bytes whose digest the step recorded; a step without a
// digest (a record written before digests were) reads as before.
bool same_digest(const Json& step, platform::OpenEntry& kept) {
  std::optional<std::string> recorded = recorded_text(step, "sha256");
  if (!recorded) return json_member(step, "sha256") == nullptr;
  auto digest = sha256_of_open(kept);
  return digest && *digest == *recorded;
}

// The folder the file goes back into has the owner it had at quarantine; a step recorded before
// that was kept accepts a folder of the agent's user or of the file's owner.
bool right_folder_owner(const Json& step, platform::OpenFolder& folder,
                        const platform::EntryFacts& kept) {
  auto facts = folder.facts();
  if (!facts) return false;
  if (auto recorded = recorded_text(step, "folder_owner")) return facts->owner == *recorded;
  return facts->owner == platform::files().own_owner() || facts->owner == kept.owner;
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

// A copy cut short by a crash between its naming and the removal of its source leaves the file
// whole in both places, and the quarantined one goes when the one at the place is a file the step
// names: the copy a restore of this case named there (its identity written into the step before
// it bore the name), or the file judged itself, still at its place because the copy into
// quarantine was cut short. Any other file at the place (another restore's, a user's) is not.
bool copied_back_already(platform::OpenFolder& quarantine, const std::string& kept_name,
                         const Json& step, platform::OpenFolder& folder, const std::string& name) {
  std::optional<FileIdentity> named = recorded_identity(step, kPutBackKey);
  std::optional<FileIdentity> judged = recorded_identity(step);
  if (!named && !judged) return false;
  auto there = platform::files().open_entry(folder, name);
  if (!there) return false;
  auto there_facts = (*there)->facts();
  if (!there_facts) return false;
  FileIdentity identity = identity_of(*there_facts);
  if (identity != named && identity != judged) return false;
  return static_cast<bool>(platform::files().remove_entry(quarantine, kept_name));
}

// One restore of one case: where, and when. A step it carries out may gain members (the identity
// of a copy it names), written to the record before the copy bears its name.
struct Restoring {
  std::string_view state_folder;
  std::string_view case_id;
  double now = 0;
};

Undo put_back_into(const Restoring& restoring, platform::OpenFolder& quarantine,
                   const PutBack& places, Json& step, platform::OpenEntry& kept,
                   const platform::EntryFacts& facts, platform::OpenFolder& folder);

Undo put_back(const Restoring& restoring, platform::OpenFolder& quarantine, const PutBack& places,
              Json& step) {
  platform::FileSystem& files = platform::files();
  auto kept_info = quarantine.entry(places.kept.name);
  if (!kept_info) return Undo::left;
  if (kept_info->kind == platform::FileKind::missing) {
    return already_back(places.where) ? Undo::undone : Undo::left;
  }
  auto kept = files.open_entry(quarantine, places.kept.name);
  if (!kept) return Undo::left;
  auto facts = (*kept)->facts();
  if (!facts) return Undo::left;
  auto folder = files.open_folder(places.where.folder, platform::FolderWay::no_links_make);
  if (!folder) return Undo::left;
  // Folders made for this step are made out of sight and go again when it is refused (while they
  // are still empty and the folders made).
  Undo undo = put_back_into(restoring, quarantine, places, step, **kept, *facts, **folder);
  if (undo == Undo::left) (*folder)->remove_made();
  return undo;
}

// The put-back into the folder held open.
Undo put_back_into(const Restoring& restoring, platform::OpenFolder& quarantine,
                   const PutBack& places, Json& step, platform::OpenEntry& kept,
                   const platform::EntryFacts& facts, platform::OpenFolder& folder) {
  platform::FileSystem& files = platform::files();
  if (lies_in_state_folder(folder, restoring.state_folder)) return Undo::left;
  if (!right_folder_owner(step, folder, facts)) return Undo::left;
  auto there = folder.entry(places.where.name);
  if (!there) return Undo::left;
  if (there->kind != platform::FileKind::missing) {  // never replaced
    bool done = copied_back_already(quarantine, places.kept.name, step, folder, places.where.name);
    return done ? Undo::undone : Undo::left;
  }

  // Through the open file, in the agent's own folder, before it moves: nothing is changed by
  // name in a folder that another user can write to.
  uint32_t bits = permissions_to_give_back(step, facts);
  (void)files.set_open_permissions(kept, bits);
  // Set-id bits only for the bytes that were quarantined. The digest is taken once the bits are
  // given: a write before it shows in the digest, and a write after it (through a descriptor
  // another user kept) takes the bits away itself, as the system does for an unprivileged write.
  if ((bits & kSetIdBits) != 0 && !same_digest(step, kept)) {
    bits &= ~kSetIdBits;
    (void)files.set_open_permissions(kept, bits);
  }
  MoveSource source{quarantine, places.kept.name, kept, facts, true};
  bool recorded_file = is_file_recorded(step, facts);
  source.vouches_for_set_id = [&step, recorded_file](platform::OpenEntry& copy) {
    return recorded_file && same_digest(step, copy);
  };
  // Another restore's move or a user's file at the place is no reason for a copy.
  source.copy_only_across_file_systems = true;
  source.before_naming = [&](const platform::EntryFacts& copy) -> Status {
    Json known = step;
    known[kPutBackKey] = identity_json(identity_of(copy));
    return replace_cleanup_step(restoring.state_folder, restoring.case_id, step, std::move(known),
                                restoring.now);
  };
  // The step is decided: only now do the folders made for it appear at their place.
  Status placed = folder.put_made_in_place();
  if (!placed || !move_checked(source, folder, places.where.name, bits)) {
    (void)files.set_open_permissions(kept, facts.permissions);
    return Undo::left;
  }
  return Undo::undone;
}

Undo put_back_moved(const Restoring& restoring, Json& step) {
  std::optional<PutBack> places = put_back_places(restoring.state_folder, restoring.case_id, step);
  if (!places) return Undo::left;
  auto quarantine =
      open_state_place(restoring.state_folder, {"quarantine", restoring.case_id}, false);
  if (!quarantine) return Undo::left;
  return put_back(restoring, **quarantine, *places, step);
}

Undo undo_step(const Restoring& restoring, Json& step) {
  std::string_view state_folder = restoring.state_folder;
  std::optional<std::string> what = json_text(step, "do");
  if (what != "run" && what != "task" && what != "service" && what != "moved") {
    // A file still waited for is not moved yet, and now never is: the owner has put the case
    // back. Its step goes, counted as neither put back nor left.
    return Undo::dropped;
  }
  std::string where = text_member(step, "where");
  if (*what == "run" && !is_run_key(text_member(step, "key"))) return Undo::left;
  if (*what == "moved" && !put_back_places(state_folder, restoring.case_id, step)) {
    return Undo::left;
  }
  // Allowed before the undo, so a running agent does not disable the place again at once.
  bool allows = *what != "moved" || text_member(step, "kind") == "startup folder item";
  bool added = allows && allow_startup_item(state_folder, where);
  bool done = *what == "moved" ? put_back_moved(restoring, step) == Undo::undone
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
  // One restore of the case at a time: a second one waits, then finds what the first left.
  auto lock = lock_case(state_folder, case_id, kCaseLockWait);
  if (lock && !*lock) {
    return fail("Another restore of case " + std::string(case_id) + " has been running for " +
                std::to_string(kCaseLockWait.count()) +
                " s; nothing was put back. Run this again once it has finished.");
  }
  RecordRead record = read_cleanup_record(path);
  if (record.state == RecordState::missing) return RestoreCounts{};
  if (!lock) {
    return fail("The clean-up record " + path + " could not be locked (" + lock.error() +
                "); nothing was put back.");
  }
  if (record.state != RecordState::record) {
    return fail("The clean-up record " + path + " is damaged or unreadable; nothing was put back.");
  }
  RestoreCounts counts;
  const Restoring restoring{state_folder, case_id, now};
  std::vector<Json> finished;  // undone or dropped: these leave the record
  for (auto step = record.steps.rbegin(); step != record.steps.rend(); ++step) {
    Undo undo = undo_step(restoring, *step);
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
