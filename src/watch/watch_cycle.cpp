// The frame of one watch cycle: the phases in their order, over one copy of the snapshot.
#include "platform/platform.h"
#include "watch/engine_parts.h"
#include "watch/watch.h"

namespace brevant {

// The pointer points into `processes`, and the map holds indexes into it, so `processes` must not
// grow, shrink or be reordered once `copy_snapshot` has filled both. Null means the pid was not in
// the copy.
const ProcessEntry* CycleContext::row(uint32_t pid) const {
  auto found = row_of_pid.find(pid);
  return found == row_of_pid.end() ? nullptr : &processes[found->second];
}

// The start time is compared too because Windows reuses pids: a new process under an old pid does
// not count as the old one.
bool CycleContext::runs(uint32_t pid, uint64_t start) const {
  const ProcessEntry* found = row(pid);
  return found != nullptr && found->start == start;
}

void copy_snapshot(CycleContext& cycle) {
  if (cycle.state.snapshot) {
    {
      // This guard ends with its block, before the second lock is taken. A refresh can get in
      // between, so a connection may name a pid that has no row.
      auto snapshot = cycle.state.snapshot->lock();
      if (!snapshot.poisoned()) cycle.processes = snapshot->processes;
    }
    auto snapshot = cycle.state.snapshot->lock();
    if (!snapshot.poisoned()) cycle.connections = snapshot->connections;
  }
  cycle.row_of_pid.reserve(cycle.processes.size());
  for (std::size_t i = 0; i < cycle.processes.size(); ++i) {
    // The first row wins when a pid occurs twice: pids 4, 8, 4 give 4 -> 0 and 8 -> 1.
    cycle.row_of_pid.try_emplace(cycle.processes[i].pid, i);
  }
}

std::vector<Json> watch_cycle(WatchState& state, double now, const StartQueue& starts,
                              FactsStore& facts) {
  CycleContext cycle{state, now, facts, std::string(platform::system().system_word())};
  // Must come before the phases, since `row` and `runs` look only in this copy.
  copy_snapshot(cycle);
  run_upkeep(cycle);
  keep_paused_cases(cycle);
  take_process_starts(cycle, starts);
  follow_new_programs(cycle);

  choose_programs_to_judge(cycle);
  take_connections(cycle);
  pick_from_process_list(cycle);
  keep_tracked_list(cycle);
  read_missing_command_lines(cycle);
  take_signatures(cycle);
  take_dns_names(cycle);
  mark_watched_hosts(cycle);
  bound_tracked_memory(cycle);

  run_decide_fallback(cycle);
  judge_programs(cycle);
  judge_defender_detections(cycle);
  judge_directory_findings(cycle);
  run_neighbour_passes(cycle);
  keep_block_list(cycle);
  drop_quiet_streams(cycle);
  write_memory_files(cycle);
  // No phase ends the cycle early: with a missing or poisoned snapshot they all still run, on
  // empty lists.
  return order_case_list(cycle);
}

}  // namespace brevant
