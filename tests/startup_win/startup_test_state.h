// A watch state for startup-pass tests, and the rule by which the watch engine reads the baseline
// file back: one JSON object whose members are all strings.
#pragma once

#include <string>

#include "base/json.h"
#include "watch/state/watch_state.h"

namespace brevant::testing {

inline WatchState startup_test_state(const std::string& state_folder, bool baseline_new) {
  WatchState state = new_watch_context({}, false, std::string(64, '0'), 0, "c:\\windows\\");
  state.state_folder = state_folder;
  state.startup_baseline =
      StartupBaseline{state_folder + "/kestrane-startup.json", {}, baseline_new};
  return state;
}

inline bool reads_as_baseline(const std::string& text) {
  std::optional<Json> value = parse_json(text);
  if (!value || !value->is_object()) return false;
  for (const auto& member : value->items()) {
    if (!member.value().is_string()) return false;
  }
  return true;
}

}  // namespace brevant::testing
