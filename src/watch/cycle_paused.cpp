// The paused cases at the start of a cycle: those loaded at start are adopted, a paused-programs
// file that could not be written is written again, a case that `forget` took off the file (or
// the whole file) makes the agent let its programs go running, a member another process resumed
// is stopped again, and what the paused programs started since is paused with them.
#include <set>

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

// The cases the file lists now; nothing when it cannot be read.
std::optional<std::set<std::string>> listed_keys(const WatchState& state) {
  if (!state.state_folder) return std::nullopt;
  std::optional<std::vector<PausedEntry>> listed = read_paused_cases(*state.state_folder);
  if (!listed) return std::nullopt;
  std::set<std::string> keys;
  for (const PausedEntry& entry : *listed) keys.insert(entry.key);
  return keys;
}

// The owner let the case go (`forget`): its programs run, whatever holds them (a freeze, the
// agent as tracer, a stop), and the agent never stops them again.
void let_case_go(WatchState& state, const PausedEntry& entry) {
  for (const ProcessPair& pair : entry.members) {
    if (pair.first >= kFirstOrdinaryPid &&
        (state.paused_pairs.contains(pair) || state.responder_pauses.contains(pair))) {
      auto origin = entry.origins.find(pair);
      (void)platform::processes().resume_to(
          pair.first, pair.second, origin == entry.origins.end() ? std::string() : origin->second);
    }
    state.paused_pairs.erase(pair);
    state.responder_pauses.erase(pair);
    state.released_pairs.insert(pair);
  }
}

void forget_paused_cases(WatchState& state) {
  for (const PausedEntry& entry : state.paused) let_case_go(state, entry);
  state.paused.clear();
  state.paused_file_written = false;
}

// The cases the file no longer lists, while it lists others.
void forget_unlisted_cases(WatchState& state) {
  std::optional<std::set<std::string>> keys = listed_keys(state);
  if (!keys) return;
  std::erase_if(state.paused, [&](const PausedEntry& entry) {
    if (keys->contains(entry.key)) return false;
    let_case_go(state, entry);
    return true;
  });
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
  } else if (!state.paused.empty() && state.paused_file_written) {
    if (paused_file_gone(state)) {
      forget_paused_cases(state);
    } else {
      forget_unlisted_cases(state);
    }
  }
  keep_members_stopped(state);
  pause_new_descendants(cycle);
}

}  // namespace brevant
