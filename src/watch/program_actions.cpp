// Acting on a judged program by mode: its tree of processes (the program, then its descendants
// breadth first, at most 64, protected programs and their children left out) is paused in pause
// and decide mode and ended in kill mode, followed by the clean-up of what starts it. Once the
// tree is acted on it is listed again, and what started in between is taken with it.
#include <algorithm>

#include "base/case_finding.h"
#include "base/clip_text.h"
#include "platform/platform.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

bool is_protected(const WatchState& state, const ProcessEntry& row) {
  return is_protected_program(row.name, row.path, row.pid, state.own_ancestry);
}

// The processes are acted on for the programs they run now: what they may run after an exec is
// not covered.
void note_acted_on(WatchState& state, const std::vector<ProcessEntry>& rows) {
  for (const ProcessEntry& row : rows) {
    ProcessPair pair{row.pid, row.start};
    state.paused_pairs.insert(pair);
    note_handled_program(state, pair, row.exec_mark);
  }
}

// The tree is ended, and what started under it meanwhile after it; the clean-up takes them all.
Json stop_tree(CycleContext& cycle, const TrackedProgram& program, const ProcessEntry& own,
               const std::vector<ProcessEntry>& tree, const std::string& key,
               const std::string& reason) {
  WatchState& state = cycle.state;
  uint64_t count = kill_processes(tree);
  std::vector<ProcessEntry> members = tree;
  take_started_since(state, own, members, [&](const std::vector<ProcessEntry>& started) {
    count += kill_processes(started);
  });
  note_acted_on(state, members);
  if (count == 0) return case_action_json("stop_failed", 0, reason, kCaseReasonChars);

  std::vector<std::string> texts = advisory_hits(state, program.remotes);
  for (ProcessEntry& row : temp_path_rows(own, program.cmdline.value_or(""))) {
    members.push_back(std::move(row));
  }
  std::vector<Json> outcomes =
      cleanup_after_stop(state, key, members, cycle.processes, texts, cycle.now);
  if (!outcomes.empty()) state.cleanup_steps[key] = std::move(outcomes);
  return case_action_json("stopped", static_cast<int64_t>(count), reason, kCaseReasonChars);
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

// The tree is paused, and what started under it meanwhile after it.
Json pause_tree(CycleContext& cycle, const TrackedProgram& program, const ProcessEntry& own,
                const std::vector<ProcessEntry>& tree, const std::string& key,
                const std::string& reason) {
  WatchState& state = cycle.state;
  std::vector<ProcessPair> paused = pause_members(state, tree, key, program.name, cycle.now);
  if (paused.empty()) return case_action_json("pause_failed", 0, reason, kCaseReasonChars);
  std::vector<ProcessEntry> members = tree;
  take_started_since(state, own, members, [&](const std::vector<ProcessEntry>& started) {
    std::vector<ProcessPair> more = pause_members(state, started, key, program.name, cycle.now);
    paused.insert(paused.end(), more.begin(), more.end());
  });
  Json action =
      case_action_json("paused", static_cast<int64_t>(paused.size()), reason, kCaseReasonChars);
  note_pause_held_by_another(action, held_by_another(paused));
  return action;
}

}  // namespace

// A process a responder already suspended counts as paused without a second suspension, and
// the case takes the pause over; one another case paused is left to it. The case lists its
// processes before they are suspended, and takes back those that could not be.
std::vector<ProcessPair> pause_members(WatchState& state, const std::vector<ProcessEntry>& rows,
                                       const std::string& key, const std::string& name,
                                       double now) {
  std::vector<ProcessPair> listed;
  std::vector<ProcessEntry> to_pause;
  for (const ProcessEntry& row : rows) {
    ProcessPair pair{row.pid, row.start};
    if (state.responder_pauses.contains(pair)) {
      listed.push_back(pair);
    } else if (!state.paused_pairs.contains(pair)) {
      listed.push_back(pair);
      to_pause.push_back(row);
    }
  }
  if (listed.empty()) return {};
  remove_paused_members(state, listed_by_other_cases(state, listed, key));
  add_paused_members(state, key, listed, name, now);
  std::vector<ProcessPair> suspended = pause_processes(to_pause);
  std::vector<ProcessPair> paused, failed;
  for (const ProcessPair& pair : listed) {
    // A responder's pause is taken over only as it is now: stopped (again, where another
    // process resumed it meanwhile).
    bool taken_over = state.responder_pauses.erase(pair) > 0 && stays_suspended(pair);
    bool done = taken_over || std::ranges::find(suspended, pair) != suspended.end();
    (done ? paused : failed).push_back(pair);
  }
  remove_paused_members(state, failed);
  std::erase_if(to_pause, [&](const ProcessEntry& row) {
    return std::ranges::find(failed, ProcessPair{row.pid, row.start}) != failed.end();
  });
  note_acted_on(state, to_pause);
  state.paused_pairs.insert(paused.begin(), paused.end());
  return paused;
}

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
  if (reason.empty() || state.paused_pairs.contains(pair) || state.released_pairs.contains(pair) ||
      released_with_its_program(state, program.program_of, program.exec_mark)) {
    return std::nullopt;
  }
  ProcessEntry own{program.name, program.path,   program.start,
                   program.pid,  program.parent, program.exec_mark};
  if (cycle.processes.empty() || is_protected(state, own)) return std::nullopt;
  if (!cycle.runs(program.pid, program.start)) return std::nullopt;
  if (hold_while_settling(state, key, reason, cycle.now)) return std::nullopt;

  std::vector<ProcessEntry> tree = process_tree(state, cycle.processes, own);
  std::string reason160 = clip_text(reason, kCaseReasonChars);
  if (state.strength == 2) return stop_tree(cycle, program, own, tree, key, reason160);
  return pause_tree(cycle, program, own, tree, key, reason160);
}

}  // namespace brevant
