// The decide fallback: on an enrolled machine told to, a paused case nobody decided within
// `decide_after` seconds is stopped.
#include "watch/engine_parts.h"

namespace brevant {

void run_decide_fallback(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (state.paused.empty() || state.strength != 1 || !state.fallback_kill) return;
  std::vector<std::string> due;
  for (const PausedEntry& entry : state.paused) {
    if (!entry.held && cycle.now - entry.at >= state.decide_after) due.push_back(entry.key);
  }
  for (const std::string& key : due) {
    finish_paused(state, key, FinishHow::stop, cycle.processes, cycle.now, true);
  }
}

}  // namespace brevant
