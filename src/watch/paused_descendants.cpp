// A paused case keeps what its programs start: each cycle, a process that started under a
// paused member (and runs) is paused too and joins the case, up to the tree's bound. A member
// that a responder paused waits until the cycle takes its case over.
#include <algorithm>
#include <set>

#include "watch/engine_parts.h"

namespace brevant {
namespace {

// The running members of the case that the cycle paused itself, as rows of the cycle's table.
std::vector<ProcessEntry> paused_member_rows(const CycleContext& cycle, const PausedEntry& entry) {
  std::vector<ProcessEntry> rows;
  for (const ProcessPair& pair : entry.members) {
    if (!cycle.state.paused_pairs.contains(pair) || cycle.state.responder_pauses.contains(pair))
      continue;
    const ProcessEntry* row = cycle.row(pair.first);
    if (row != nullptr && row->start == pair.second) rows.push_back(*row);
  }
  return rows;
}

// The rows that started under the members and are neither paused, let go, nor listed already.
std::vector<ProcessEntry> new_descendants(const CycleContext& cycle, const ProcessFamily& family,
                                          const PausedEntry& entry,
                                          const std::vector<ProcessEntry>& members) {
  const WatchState& state = cycle.state;
  std::vector<ProcessEntry> found;
  std::set<ProcessPair> walked;  // a member under another member was walked with it
  for (const ProcessEntry& member : members) {
    if (walked.contains({member.pid, member.start})) continue;
    for (ProcessEntry& row : process_tree(state, family, member)) {
      ProcessPair pair{row.pid, row.start};
      walked.insert(pair);
      if (state.paused_pairs.contains(pair) || state.released_pairs.contains(pair) ||
          state.responder_pauses.contains(pair))
        continue;
      bool known = std::ranges::any_of(found, [&](const ProcessEntry& other) {
        return other.pid == row.pid && other.start == row.start;
      });
      if (!known && entry.members.size() + found.size() < kMaxTree) found.push_back(std::move(row));
    }
  }
  return found;
}

}  // namespace

void pause_new_descendants(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (!state.act || state.stopping || cycle.processes.empty()) return;
  // By key: pausing may change the list of cases (a member another case listed moves).
  std::vector<std::pair<std::string, std::string>> cases;
  for (const PausedEntry& entry : state.paused) {
    if (entry.members.size() < kMaxTree) cases.emplace_back(entry.key, entry.name);
  }
  if (cases.empty()) return;
  // One family for every case: the lineage is read once a cycle.
  ProcessFamily family(cycle.processes, state.lineage.get());
  for (const auto& [key, name] : cases) {
    auto entry = std::ranges::find(state.paused, key, &PausedEntry::key);
    if (entry == state.paused.end()) continue;
    std::vector<ProcessEntry> members = paused_member_rows(cycle, *entry);
    if (members.empty()) continue;
    std::vector<ProcessEntry> started = new_descendants(cycle, family, *entry, members);
    if (!started.empty()) pause_members(state, started, key, name, cycle.now);
  }
}

}  // namespace brevant
