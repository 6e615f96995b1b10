// The cycle's upkeep: the responders' mark and queued clean-ups, expired marks and pauses,
// ancestors whose pid was reused, acted-on processes that are gone, old address entries, and the
// counters.
#include <iterator>
#include <utility>

#include "platform/platform.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxCleanupSteps = 12;
constexpr double kResponderPauseSeconds = 60;
constexpr double kAddressMemorySeconds = 3600;

void run_queued_cleanups(CycleContext& cycle) {
  WatchState& state = cycle.state;
  std::vector<PendingCleanup> queued = std::exchange(state.pending_cleanups, {});
  for (const PendingCleanup& request : queued) {
    std::vector<Json> outcomes =
        cleanup_after_stop(state, request.key, request.programs, cycle.processes, {}, cycle.now);
    if (outcomes.empty()) continue;
    std::vector<Json>& steps = state.cleanup_steps[request.key];
    for (Json& outcome : outcomes) {
      if (steps.size() >= kMaxCleanupSteps) break;
      steps.push_back(std::move(outcome));
    }
  }
}

// Whether the process itself is gone. The cycle's copy may predate a pause a responder made
// since, so a pair the copy does not list is asked after.
bool process_gone(const CycleContext& cycle, const ProcessPair& pair) {
  if (cycle.runs(pair.first, pair.second)) return false;
  return platform::processes().image_and_start(pair.first).start != pair.second;
}

// A pause a responder made that no case took over within a minute is let go; a process that
// is gone leaves the table. Without a process table nothing can be told, so nothing changes.
void expire_responder_pauses(CycleContext& cycle) {
  if (cycle.processes.empty()) return;
  std::vector<ProcessPair> gone, expired;
  for (const auto& [pair, at] : cycle.state.responder_pauses) {
    if (process_gone(cycle, pair)) {
      gone.push_back(pair);
    } else if (cycle.now - at > kResponderPauseSeconds) {
      expired.push_back(pair);
    }
  }
  let_go_responder_pauses(cycle.state, gone, false);
  let_go_responder_pauses(cycle.state, expired, true);
}

// An ancestor whose pid no longer runs with its recorded start is no longer the agent's.
void drop_gone_ancestors(CycleContext& cycle) {
  if (cycle.processes.empty()) return;
  WatchState& state = cycle.state;
  for (auto it = state.ancestor_starts.begin(); it != state.ancestor_starts.end();) {
    if (it->first != state.own_pid && !cycle.runs(it->first, it->second)) {
      state.own_ancestry.erase(it->first);
      it = state.ancestor_starts.erase(it);
    } else {
      ++it;
    }
  }
}

// A pair acted on is forgotten once its process is gone. The copy may predate a pair that a
// responder added, and an ended process may still be listed (a zombie), so a pair goes only when
// the copy does not list it and the platform finds no process with that pid and start.
void drop_gone_acted_on(CycleContext& cycle) {
  if (cycle.processes.empty()) return;
  cycle.state.paused_pairs.erase_if([&](const ProcessPair& pair) {
    auto [pid, start] = pair;
    return !cycle.runs(pid, start) && platform::processes().image_and_start(pid).start != start;
  });
}

template <class Map>
void drop_older_than(Map& map, double limit) {
  std::erase_if(map, [&](const auto& entry) { return entry.second < limit; });
}

}  // namespace

void run_upkeep(CycleContext& cycle) {
  WatchState& state = cycle.state;
  state.responder_acted = false;
  run_queued_cleanups(cycle);
  std::erase_if(state.attacking, [&](const auto& entry) { return !(entry.second > cycle.now); });
  expire_responder_pauses(cycle);
  drop_gone_ancestors(cycle);
  drop_gone_acted_on(cycle);
  drop_older_than(state.local_addresses, cycle.now - kAddressMemorySeconds);
  drop_older_than(state.peer_endpoints, cycle.now - kAddressMemorySeconds);
  ++state.cycle_count;
  state.process_count = cycle.processes.size();
  state.connection_count = cycle.connections.size();
}

}  // namespace brevant
