/*
 * Starts a watch state from the caller's values; load_watch_memory then adds the folder and
 * remembered cases.
 */
#include "watch/state/watch_state.h"

namespace brevant {

WatchState new_watch_context(SnapshotHandle snapshot, bool act, std::string salt, uint8_t strength,
                             std::string windows_folder) {
  WatchState state;
  state.snapshot = std::move(snapshot);
  // When false, finish_paused closes a case without ending or resuming its programs.
  state.act = act;
  state.salt = std::move(salt);
  state.strength = strength;
  state.windows_folder = std::move(windows_folder);
  return state;
}

}  // namespace brevant
