// The paused cases at the start of a cycle: those loaded at start are adopted, a paused-programs
// file that could not be written is written again, one that `forget` removed makes the agent
// forget its cases and leave their programs stopped, a member another process resumed is
// stopped again, and what the paused programs started since is paused with them.
#include "base/state_files.h"
#include "platform/platform.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

// Only a file that is certainly not there counts as gone; any other failure to look at it
// changes nothing.
bool paused_file_gone(const WatchState& state) {
  if (!state.state_folder) return false;
  auto info = platform::files().stat(join_path(*state.state_folder, "kestrane-paused.json"), false);
  return info && info->kind == platform::FileKind::missing;
}

void forget_paused_cases(WatchState& state) {
  for (const PausedEntry& entry : state.paused) {
    for (const ProcessPair& pair : entry.members) {
      // Left stopped: the agent no longer holds it, and whoever removed the list lets it go.
      if (pair.first >= kFirstOrdinaryPid && state.paused_pairs.contains(pair))
        platform::processes().leave_suspended(pair.first, pair.second);
      state.paused_pairs.erase(pair);
      state.released_pairs.insert(pair);
    }
  }
  state.paused.clear();
  state.paused_file_written = false;
}

// A pause holds until it is let go: a member another process resumed is stopped again.
void keep_members_stopped(const WatchState& state) {
  if (!state.act) return;
  for (const PausedEntry& entry : state.paused) {
    for (const ProcessPair& pair : entry.members) {
      if (state.paused_pairs.contains(pair) || state.responder_pauses.contains(pair))
        (void)stays_suspended(pair);
    }
  }
}

}  // namespace

void keep_paused_cases(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (!state.paused_loaded.empty()) refresh_paused(state, cycle.processes, cycle.now);
  if (state.paused_file_pending) {
    // The file does not hold the list, so its absence tells nothing of a `forget`: a pause it
    // could not list must not be forgotten while it stays paused.
    save_paused(state);
  } else if (!state.paused.empty() && state.paused_file_written && paused_file_gone(state)) {
    forget_paused_cases(state);
  }
  keep_members_stopped(state);
  pause_new_descendants(cycle);
}

}  // namespace brevant
