/*
 * Turns the end of the learning period and the held case ids into one JSON object that replaces
 * settled.json whole, and reads it back without checking its members.
 */
#include <cmath>

#include "base/state_files.h"
#include "learn/learn.h"
#include "platform/platform.h"

namespace brevant {

Json settled_file_json(double until, const std::set<std::string>& held) {
  Json file = Json::object();
  file["held"] = Json(held);  // a std::set gives the ids by bytes
  // JSON has no number for infinity or NaN, so such an end becomes null.
  file["until"] = std::isfinite(until) ? Json(until) : Json(nullptr);
  return file;
}

Status save_settled_file(std::string_view state_folder, double until,
                         const std::set<std::string>& held) {
  return write_replace(join_path(state_folder, kSettledFile),
                       dump_json(settled_file_json(until, held)));
}

std::optional<Json> read_settled_file(std::string_view state_folder) {
  auto text = read_state_file(join_path(state_folder, kSettledFile));
  if (!text || !*text) return std::nullopt;
  return parse_json(**text);
}

}  // namespace brevant
