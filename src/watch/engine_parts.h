// The watch engine's own pieces: what the responders and the phases of the watch cycle share.
// Nothing outside src/watch/ includes this header.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "watch/state/watch_state.h"
#include "win/win.h"

namespace brevant {

// A row counts as the child of another only when it did not start before it (a pid reused by a
// later process is not a child of the earlier owner's parent). An unknown start (0) passes.
inline bool is_child_of(uint64_t child_start, uint64_t parent_start) {
  return child_start == 0 || parent_start == 0 || child_start >= parent_start;
}

// The most processes a contained program's tree holds, however it grows: the walk, the listing
// again after the tree is acted on, and a paused case taking what its members start.
inline constexpr std::size_t kMaxTree = 64;

// The longest reason a case's pause or stop gives.
inline constexpr std::size_t kCaseReasonChars = 160;

// What a walk down a program's tree reads: a process table, and the lineage of recent starts
// when the state keeps one, brought up to date with what the system recorded by now (read
// after the table, so each process the table lists has its start there). The table outlives it.
class ProcessFamily {
 public:
  ProcessFamily(const std::vector<ProcessEntry>& table, ProcessLineage* lineage);

  // The rows of the processes that started under `row`'s: those whose parent it is now, in
  // table order, then those that began under it (or under a process it started that is gone
  // since) and were moved under another parent, in the order they began; never one that started
  // before it (an id reused).
  std::vector<ProcessEntry> children(const ProcessEntry& row) const;

 private:
  const std::vector<ProcessEntry>& table_;
  std::unordered_map<uint32_t, std::size_t> index_;                  // pid -> row
  std::unordered_map<uint32_t, std::vector<std::size_t>> by_parent_;  // parent -> rows, in order
  const ProcessLineage* lineage_ = nullptr;  // read in place at each walk
};

// The tree a containment takes: the program, then what started under it breadth first, at most
// 64 rows; a protected program and what it started are left out.
std::vector<ProcessEntry> process_tree(const WatchState& state,
                                       const std::vector<ProcessEntry>& table,
                                       const ProcessEntry& program);
// The same over a family already made, for walks of several programs over one table.
std::vector<ProcessEntry> process_tree(const WatchState& state, const ProcessFamily& family,
                                       const ProcessEntry& program);

// What started under the program while its tree was being paused or ended: the tree is listed
// again (from the lineage where the system records the processes made, else from a fresh
// process table), and `act` is handed the rows `members` does not hold yet (which then join
// `members`), until a listing finds none or the tree holds 64 rows; a few listings at most.
void take_started_since(const WatchState& state, const ProcessEntry& program,
                        std::vector<ProcessEntry>& members,
                        const std::function<void(const std::vector<ProcessEntry>&)>& act);

// Suspends the rows for the paused case `key` (made with `name` when new): each is listed in the
// case before it is suspended, one a responder suspended is taken over without a second
// suspension, one paused already is left alone, one another case lists moves to this one, and
// one that could not be suspended is taken back. The pairs now paused for the case.
std::vector<ProcessPair> pause_members(WatchState& state, const std::vector<ProcessEntry>& rows,
                                       const std::string& key, const std::string& name,
                                       double now);

// One row per Unix temporary path a command line names: the program's row with that path.
std::vector<ProcessEntry> temp_path_rows(const ProcessEntry& program,
                                         std::string_view command_line);

// A case on its way to the cycle's list, with whether a cut by the cap of eight must keep it for
// a later cycle instead of losing it.
struct PendingCase {
  Json finding;
  bool keep_when_cut = false;
};

// What one watch cycle works on. Every phase reads the same copies and the same `now`.
struct CycleContext {
  CycleContext(WatchState& state, double now, FactsStore& facts, std::string system)
      : state(state), now(now), facts(facts), system(std::move(system)) {}

  WatchState& state;
  double now = 0;
  FactsStore& facts;
  std::string system;                      // the platform's word for its programs' rules
  std::vector<ProcessEntry> processes;     // the snapshot's process list, as copied
  std::vector<TcpConnection> connections;  // the snapshot's connections, as copied
  std::unordered_map<uint32_t, std::size_t> row_of_pid;  // pid -> index of its first row
  std::set<ProcessPair> judge_set;                       // programs judged in this cycle
  std::vector<PendingCase> cases;                        // in the order made

  // The first process row with this pid; nothing when there is none.
  const ProcessEntry* row(uint32_t pid) const;
  // The first process row with this pid when it runs with this start.
  bool runs(uint32_t pid, uint64_t start) const;
};

// What the cycle finds about one program before it is scored.
struct ProgramFacts {
  std::optional<std::string> parent_text;   // the parent's name; nothing when unknown
  uint32_t launcher = 0;                    // whose command stream the program's command joins
  std::vector<AgentFinding> findings;       // from the launcher's command stream
  std::vector<std::string> endpoint_names;  // of its public remote ends, sorted, once each
};

// The parent, origin, command stream and findings of a program judged in this cycle (the
// record's parent name, origin and stream mark are updated).
ProgramFacts program_facts(CycleContext& cycle, TrackedProgram& program);

// The scorer's view of the program, with its case key.
ProcessView program_view(const CycleContext& cycle, const TrackedProgram& program,
                         const ProgramFacts& facts, const std::string& key);

// The agent findings of a launcher's commands (time, text), oldest first, at `now`.
std::vector<AgentFinding> agent_findings(
    const std::vector<std::pair<double, std::string>>& commands, double now);

// Pauses or ends a program that must be contained, with its descendants, as the mode says; the
// action for its case, or nothing when it is not acted on.
std::optional<Json> act_on_program(CycleContext& cycle, const TrackedProgram& program,
                                   const std::string& key, const std::string& reason);

// Asks the system which program the process of a tracked record runs now. When it is another
// than the record's (the process replaced its program), the record takes it and true is
// returned: nothing may be decided on the judgement of the program the process left. A pair
// handled for another program than the one running now is handled no more.
bool took_program_now(CycleContext& cycle, TrackedProgram& program);

// The phases, in the cycle's order.
void copy_snapshot(CycleContext& cycle);
void run_upkeep(CycleContext& cycle);
void keep_paused_cases(CycleContext& cycle);
void pause_new_descendants(CycleContext& cycle);
void take_process_starts(CycleContext& cycle, const std::deque<ProcessStart>& starts);
void follow_new_programs(CycleContext& cycle);
void choose_programs_to_judge(CycleContext& cycle);
void take_connections(CycleContext& cycle);
void pick_from_process_list(CycleContext& cycle);
void keep_tracked_list(CycleContext& cycle);
void read_missing_command_lines(CycleContext& cycle);
void take_signatures(CycleContext& cycle);
void take_dns_names(CycleContext& cycle);
void mark_watched_hosts(CycleContext& cycle);
void bound_tracked_memory(CycleContext& cycle);
void run_decide_fallback(CycleContext& cycle);
void judge_programs(CycleContext& cycle);
void judge_defender_detections(CycleContext& cycle);
void judge_directory_findings(CycleContext& cycle);
void run_neighbour_passes(CycleContext& cycle);
void keep_block_list(CycleContext& cycle);
void drop_quiet_streams(CycleContext& cycle);
void write_memory_files(CycleContext& cycle);
std::vector<Json> order_case_list(CycleContext& cycle);

// The files of the watcher's memory, as written.
std::string baseline_file_text(const WatchState& state);
std::string habits_file_text(const WatchState& state);

}  // namespace brevant
