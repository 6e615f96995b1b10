// `forget`'s path: every program the agent left suspended is let continue, from the command's
// own process and a watch state that is never shared.
#include "base/clock.h"
#include "base/state_files.h"
#include "watch/state/watch_state.h"

namespace brevant {

uint64_t release_all_paused(const std::string& state_folder) {
  Result<platform::FileInfo> file =
      platform::files().stat(join_path(state_folder, "kestrane-paused.json"), true);
  if (!file || file->kind == platform::FileKind::missing) {
    // Whatever an earlier run froze runs again, listed or not.
    platform::processes().use_pause_group(pause_group_name(state_folder), false, {});
    return 0;
  }

  // An empty snapshot: the release needs nothing but the process table, which release_all
  // takes itself, and a command should not wait for the slow machine queries.
  WatchState state = new_watch_context(std::make_shared<PoisonLock<MachineSnapshot>>(), true,
                                       std::string(64, '0'), 0, windows_dir());
  state.own_pid = platform::system().own_pid();
  state.own_ancestry.insert(state.own_pid);
  load_watch_memory(state, state_folder, false);
  claim_pause_group(state, state_folder, false);
  return release_all(state, unix_now());
}

}  // namespace brevant
