#include "base/handover_files.h"

#include <algorithm>

#include "base/case_id.h"
#include "base/state_files.h"
#include "platform/platform.h"

namespace brevant {
namespace {

// Checks the id and makes sure the state folder exists.
Status prepare(std::string_view state_folder, std::string_view case_id) {
  if (!is_case_id(case_id)) return fail("Give the case id shown by `cases` (32 characters).");
  return ensure_state_folder(state_folder);
}

// The texts of a list, sorted, without duplicates.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Status write_array(std::string_view state_folder, std::string_view name, const Json& array) {
  return write_replace(join_path(state_folder, name), dump_json(array));
}

Status add_trusted(std::string_view state_folder, std::string_view case_id) {
  std::vector<std::string> ids;
  for (const Json& element : read_json_array(join_path(state_folder, kTrustedFile))) {
    if (element.is_string()) ids.push_back(element.get<std::string>());
  }
  ids.emplace_back(case_id);
  return write_array(state_folder, kTrustedFile, sorted_unique(std::move(ids)));
}

Status add_decision(std::string_view state_folder, std::string_view case_id,
                    std::string_view word) {
  Json decisions = read_json_array(join_path(state_folder, kDecisionsFile));
  decisions.push_back(Json{{"action", word == "trust" ? "release" : word}, {"key", case_id}});
  return write_array(state_folder, kDecisionsFile, decisions);
}

}  // namespace

std::vector<Json> read_json_array(const std::string& path) {
  auto text = read_state_file(path);
  if (!text || !*text) return {};
  auto value = parse_json(**text);
  if (!value || !value->is_array()) return {};
  return value->get<std::vector<Json>>();
}

Status trust_case(std::string_view state_folder, std::string_view case_id, std::string_view word) {
  if (auto ready = prepare(state_folder, case_id); !ready) return ready;
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail(lock.error());
  if (word == "trust") {
    if (auto added = add_trusted(state_folder, case_id); !added) return added;
  }
  return add_decision(state_folder, case_id, word);
}

Status confirm_case(std::string_view state_folder, std::string_view case_id) {
  if (auto ready = prepare(state_folder, case_id); !ready) return ready;
  auto lock = lock_state_folder(state_folder);
  if (!lock) return fail(lock.error());
  std::vector<std::string> ids;
  for (const Json& element : read_json_array(join_path(state_folder, kConfirmedFile))) {
    if (!element.is_string()) {  // one foreign element makes the whole file count as empty
      ids.clear();
      break;
    }
    ids.push_back(element.get<std::string>());
  }
  ids.emplace_back(case_id);
  ids = sorted_unique(std::move(ids));
  if (ids.size() > kConfirmedLimit) ids.erase(ids.begin(), ids.end() - kConfirmedLimit);
  return write_array(state_folder, kConfirmedFile, ids);
}

}  // namespace brevant
