/*
 * Loads one case's clean-up steps from JSON and rewrites them as a whole. A change opens the
 * records' folder, takes the state folder's lock, reads, lets the caller edit the steps in memory,
 * then writes or removes the file. A bare read takes no lock, so its steps may be outdated once a
 * change begins.
 */
#include "clean_win/record_file.h"

#include "base/clock.h"
#include "base/random_hex.h"
#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "clean_win/state_places.h"
#include "platform/platform.h"

namespace brevant {
namespace {

// `<id>.damaged-<random>.json` beside the record; never replaces a file.
Status put_damaged_record_aside(std::string_view state_folder, std::string_view case_id) {
  std::string from = cleanup_record_path(state_folder, case_id);
  std::string to = join_path(join_path(state_folder, "cleanup"),
                             std::string(case_id) + ".damaged-" + random_hex(4) + ".json");
  return platform::files().rename_no_replace(from, to);
}

}  // namespace

RecordRead read_cleanup_record(const std::string& path) {
  platform::FileSystem& files = platform::files();
  auto info = files.stat(path, false);
  if (!info) return {RecordState::unreadable, {}};
  // Kept apart from unreadable because a change may start afresh from a missing record, but must
  // not overwrite steps it could not read.
  if (info->kind == platform::FileKind::missing) return {RecordState::missing, {}};
  auto text = files.read_file(path);
  if (!text) return {RecordState::unreadable, {}};
  std::optional<Json> value = parse_json(*text);
  const Json* steps = value ? json_member(*value, "steps") : nullptr;
  // Text that does not parse lands here too, while {"steps": []} is a valid record with no steps.
  if (steps == nullptr || !steps->is_array()) return {RecordState::damaged, {}};
  return {RecordState::record, steps->get<std::vector<Json>>()};
}

Result<std::size_t> change_cleanup_record(
    std::string_view state_folder, std::string_view case_id, double now,
    const std::function<void(std::vector<Json>& steps)>& change) {
  // The records' folder is the agent's own, reached through no link, or nothing is written.
  auto folder = open_state_place(state_folder, {"cleanup"}, true);
  if (!folder) return fail(folder.error());
  // Taken before the read and held until return, so two changes cannot both start from the same
  // steps and lose one's edit.
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail("the state folder could not be locked: " + lock.error());
  std::string path = cleanup_record_path(state_folder, case_id);
  RecordRead old = read_cleanup_record(path);
  if (old.state == RecordState::unreadable) return fail(path + " cannot be read");
  if (old.state == RecordState::damaged) {
    if (Status aside = put_damaged_record_aside(state_folder, case_id); !aside) {
      return fail(path + " is damaged and could not be put aside: " + aside.error());
    }
  }
  std::vector<Json> steps = std::move(old.steps);
  change(steps);
  if (steps.empty()) {
    // A missing record has no file to remove, and a damaged one was already renamed away.
    if (old.state != RecordState::record) return 0;
    if (Status removed = remove_if_present(path); !removed) return fail(removed.error());
    return 0;
  }
  Json record = {{"at", whole_seconds(now)}, {"steps", steps}};
  if (Status written = write_replace(path, dump_json(record)); !written) {
    return fail(written.error());
  }
  return steps.size();
}

}  // namespace brevant
