// The low-level actions on a case's processes. Each acts by (pid, start), so a pid that was
// reused by another program is left alone; the idle and system processes are never touched.
#include "watch/state/watch_state.h"

namespace brevant {

std::vector<ProcessPair> pause_processes(std::span<const ProcessEntry> rows) {
  std::vector<ProcessPair> paused;
  for (const ProcessEntry& row : rows) {
    if (row.pid < kFirstOrdinaryPid) continue;
    if (platform::processes().suspend(row.pid, row.start) == platform::ProcessActionResult::done)
      paused.emplace_back(row.pid, row.start);
  }
  return paused;
}

bool stays_suspended(const ProcessPair& pair) {
  if (pair.first < kFirstOrdinaryPid) return false;
  platform::PauseHold hold = platform::processes().keep_suspended(pair.first, pair.second);
  return hold != platform::PauseHold::gone && hold != platform::PauseHold::failed;
}

std::size_t held_by_another(const std::vector<ProcessPair>& pairs) {
  std::size_t count = 0;
  for (const ProcessPair& pair : pairs) {
    if (pair.first >= kFirstOrdinaryPid &&
        platform::processes().keep_suspended(pair.first, pair.second) ==
            platform::PauseHold::held_by_another)
      ++count;
  }
  return count;
}

uint64_t kill_processes(std::span<const ProcessEntry> rows) {
  // The list runs from the program down to its deepest descendants: end those first.
  uint64_t ended = 0;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (row->pid < kFirstOrdinaryPid) continue;
    if (platform::processes().terminate(row->pid, row->start, 1) ==
        platform::ProcessActionResult::done)
      ++ended;
  }
  return ended;
}

}  // namespace brevant
