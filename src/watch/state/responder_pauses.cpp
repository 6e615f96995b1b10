// The pauses a responder makes: every such process is listed in kestrane-paused.json before it
// is suspended, so a crash at any moment leaves no frozen program that nobody lists, and it
// leaves the list again when the pause is let go.
#include "watch/state/watch_state.h"

namespace brevant {

platform::ProcessActionResult list_and_suspend(WatchState& state, const std::string& key,
                                               const std::string& name, const ProcessPair& pair,
                                               double now) {
  if (pair.first < kFirstOrdinaryPid) return platform::ProcessActionResult::failed;
  add_paused_members(state, key, {pair}, name, now);
  platform::ProcessActionResult result = platform::processes().suspend(pair.first, pair.second);
  if (result != platform::ProcessActionResult::done) remove_paused_members(state, {pair});
  return result;
}

platform::ProcessActionResult pause_and_record(WatchState& state, const std::string& key,
                                               const std::string& name, const ProcessPair& pair,
                                               double now) {
  platform::ProcessActionResult result = list_and_suspend(state, key, name, pair, now);
  if (result == platform::ProcessActionResult::done) state.responder_pauses[pair] = now;
  return result;
}

void let_go_responder_pauses(WatchState& state, const std::vector<ProcessPair>& pairs,
                             bool resume) {
  if (pairs.empty()) return;
  // Resumed before it leaves the list: a crash in between leaves a listed program that runs,
  // which a release handles, never a frozen one that nobody lists.
  for (const ProcessPair& pair : pairs) {
    if (resume && pair.first >= kFirstOrdinaryPid)
      (void)platform::processes().resume(pair.first, pair.second);
    state.responder_pauses.erase(pair);
  }
  remove_paused_members(state, pairs);
}

}  // namespace brevant
