// The case finding, the one record every producer of cases hands on, and the case action that
// records what was done to a case's programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brevant {

// The members every producer writes. Signals and remotes are already in their JSON form.
struct CaseFindingCommon {
  std::string key;
  std::string level;
  int64_t score = 0;
  std::string name;
  std::string path;
  std::string parent;
  std::vector<std::string> categories;
  Json signals = Json::array();
  Json remotes = Json::array();
  double first_seen = 0;
  double observed_at = 0;
};

// The finding with the eleven common members; producers add their own members to it.
Json case_finding_json(const CaseFindingCommon& common);

// A time as the whole seconds a finding stores: truncated toward zero, saturating, NaN as 0.
Json whole_seconds_json(double seconds);

// {"action", "programs", "reason"} with the reason clipped to `reason_chars` characters.
Json case_action_json(std::string_view action, int64_t programs, std::string_view reason,
                      std::size_t reason_chars);

// The action a responder in kill mode records: "stopped" when at least one process was ended
// (at most 64 counted), else "stop_failed"; the reason clipped to 118 characters and, when the
// program's age is known, " (ended <ms> ms after it started)" with one decimal.
Json responder_stop_action(std::size_t ended, std::string_view reason,
                           std::optional<double> age_ms);

// Tells in the action's reason that its program is paused but kestrane-paused.json could not be
// written to list it: " (kestrane-paused.json could not be written)" follows the reason.
void note_unlisted_pause(Json& action);

// Tells in the action's reason that `count` of its paused programs are held by another program
// (a debugger traces them), so that they are only stopped again whenever they run:
// " (<count> held by another program: stopped again whenever they run)" follows the reason.
void note_pause_held_by_another(Json& action, std::size_t count);

}  // namespace brevant
