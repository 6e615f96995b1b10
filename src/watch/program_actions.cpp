// Acting on a judged program by mode: its tree of processes (the program, then its descendants
// breadth first, at most 64, protected programs and their children left out) is paused in pause
// and decide mode and ended in kill mode, followed by the clean-up of what starts it.
#include <algorithm>
#include <deque>

#include "base/case_finding.h"
#include "base/clip_text.h"
#include "platform/platform.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxTree = 64;
constexpr std::size_t kReasonChars = 160;

bool is_protected(const WatchState& state, const ProcessEntry& row) {
  return is_protected_program(row.name, row.path, row.pid, state.own_ancestry);
}

std::vector<ProcessEntry> process_tree(const CycleContext& cycle, const ProcessEntry& program) {
  std::vector<ProcessEntry> tree;
  std::deque<ProcessEntry> queue{program};
  while (!queue.empty()) {
    ProcessEntry row = std::move(queue.front());
    queue.pop_front();
    if (tree.size() >= kMaxTree) break;
    if (is_protected(cycle.state, row)) continue;
    for (const ProcessEntry& child : cycle.processes) {
      if (child.parent == row.pid && is_child_of(child.start, row.start)) queue.push_back(child);
    }
    tree.push_back(std::move(row));
  }
  return tree;
}

Json stop_tree(CycleContext& cycle, const TrackedProgram& program, const ProcessEntry& own,
               const std::vector<ProcessEntry>& tree, const std::string& key,
               const std::string& reason) {
  WatchState& state = cycle.state;
  uint64_t count = kill_processes(tree);
  for (const ProcessEntry& row : tree) state.paused_pairs.insert({row.pid, row.start});
  if (count == 0) return case_action_json("stop_failed", 0, reason, kReasonChars);

  std::vector<std::string> texts = advisory_hits(state, program.remotes);
  std::vector<ProcessEntry> members = tree;
  for (ProcessEntry& row : temp_path_rows(own, program.cmdline.value_or(""))) {
    members.push_back(std::move(row));
  }
  std::vector<Json> outcomes =
      cleanup_after_stop(state, key, members, cycle.processes, texts, cycle.now);
  if (!outcomes.empty()) state.cleanup_steps[key] = std::move(outcomes);
  return case_action_json("stopped", static_cast<int64_t>(count), reason, kReasonChars);
}

// The pairs that a case other than `key` lists: a responder names the case of its pause from
// what it saw at the start, which the cycle may see otherwise (a parent gone meanwhile).
std::vector<ProcessPair> listed_by_other_cases(const WatchState& state,
                                               const std::vector<ProcessPair>& pairs,
                                               const std::string& key) {
  std::vector<ProcessPair> found;
  for (const PausedEntry& entry : state.paused) {
    if (entry.key == key) continue;
    for (const ProcessPair& member : entry.members) {
      if (std::ranges::find(pairs, member) != pairs.end()) found.push_back(member);
    }
  }
  return found;
}

// A process a responder already suspended counts as paused without a second suspension, and
// the case takes the pause over; one another case paused is left to it. The case lists its
// processes before they are suspended, and takes back those that could not be.
Json pause_tree(CycleContext& cycle, const TrackedProgram& program,
                const std::vector<ProcessEntry>& tree, const std::string& key,
                const std::string& reason) {
  WatchState& state = cycle.state;
  std::vector<ProcessPair> listed;
  std::vector<ProcessEntry> to_pause;
  for (const ProcessEntry& row : tree) {
    ProcessPair pair{row.pid, row.start};
    if (state.responder_pauses.contains(pair)) {
      listed.push_back(pair);
    } else if (!state.paused_pairs.contains(pair)) {
      listed.push_back(pair);
      to_pause.push_back(row);
    }
  }
  if (listed.empty()) return case_action_json("pause_failed", 0, reason, kReasonChars);
  remove_paused_members(state, listed_by_other_cases(state, listed, key));
  add_paused_members(state, key, listed, program.name, cycle.now);
  std::vector<ProcessPair> suspended = pause_processes(to_pause);
  std::vector<ProcessPair> paused, failed;
  for (const ProcessPair& pair : listed) {
    bool taken_over = state.responder_pauses.erase(pair) > 0;
    bool done = taken_over || std::ranges::find(suspended, pair) != suspended.end();
    (done ? paused : failed).push_back(pair);
  }
  remove_paused_members(state, failed);
  if (paused.empty()) return case_action_json("pause_failed", 0, reason, kReasonChars);
  state.paused_pairs.insert(paused.begin(), paused.end());
  return case_action_json("paused", static_cast<int64_t>(paused.size()), reason, kReasonChars);
}

}  // namespace

std::vector<ProcessEntry> temp_path_rows(const ProcessEntry& program,
                                         std::string_view command_line) {
  std::vector<ProcessEntry> rows;
  for (const std::string& path : unix_temp_paths(command_line)) {
    rows.push_back(ProcessEntry{program.name, path, program.start, program.pid, program.parent});
  }
  return rows;
}

std::optional<Json> act_on_program(CycleContext& cycle, const TrackedProgram& program,
                                   const std::string& key, const std::string& reason) {
  WatchState& state = cycle.state;
  ProcessPair pair{program.pid, program.start};
  if (reason.empty() || state.paused_pairs.contains(pair) || state.released_pairs.contains(pair)) {
    return std::nullopt;
  }
  ProcessEntry own{program.name, program.path,   program.start,
                   program.pid,  program.parent, program.exec_mark};
  if (cycle.processes.empty() || is_protected(state, own)) return std::nullopt;
  if (!cycle.runs(program.pid, program.start)) return std::nullopt;
  if (hold_while_settling(state, key, reason, cycle.now)) return std::nullopt;

  std::vector<ProcessEntry> tree = process_tree(cycle, own);
  std::string reason160 = clip_text(reason, kReasonChars);
  Json action = state.strength == 2 ? stop_tree(cycle, program, own, tree, key, reason160)
                                    : pause_tree(cycle, program, tree, key, reason160);
  // What was paused or ended covers the programs its processes ran then, not what they may run
  // after an exec.
  for (const ProcessEntry& row : tree) {
    ProcessPair member{row.pid, row.start};
    if (state.paused_pairs.contains(member)) note_handled_program(state, member, row.exec_mark);
  }
  return action;
}

}  // namespace brevant
