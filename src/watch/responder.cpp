// The responders: each new shell, script host or download tool is judged the moment it starts,
// from what its start alone tells, and paused (in kill mode ended with its descendants) when it
// must be contained. Every start is queued for the next watch step whatever the judgement.
#include <algorithm>
#include <exception>
#include <utility>

#include "base/case_finding.h"
#include "base/clock.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "score/score.h"
#include "watch/engine_parts.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr double kAttackingSeconds = 600;
constexpr std::size_t kMaxHabitShapes = 300;
constexpr std::size_t kMaxDescendants = 64;
constexpr std::size_t kMaxPendingCleanups = 64;
constexpr double kMaxAgeMs = 99999;

// The ids of the job's descendants (what started under it, moved since or not), expanded from
// the last found; the list may pass 64 by one set of children, since the limit is tested before
// each expansion. Protected programs stay in.
std::vector<uint32_t> descendant_ids(const WatchState& state, const ProcessEntry& own,
                                     const std::vector<ProcessEntry>& table) {
  ProcessFamily family(table, state.lineage.get());
  std::vector<uint32_t> found;
  std::vector<ProcessEntry> stack{own};
  while (!stack.empty()) {
    ProcessEntry row = std::move(stack.back());
    stack.pop_back();
    if (found.size() >= kMaxDescendants) break;
    for (ProcessEntry& child : family.children(row)) {
      if (child.pid == own.pid || state.own_ancestry.contains(child.pid)) continue;
      if (std::ranges::find(found, child.pid) != found.end()) continue;
      found.push_back(child.pid);
      stack.push_back(std::move(child));
    }
  }
  return found;
}

// Ends the suspended job with its descendants (or, for a job that ended before it could be
// suspended, what it left running), queues the clean-up and records the action when anything
// ended; whether the job itself ended.
bool kill_sequence(WatchState& state, const ProcessStart& job, const std::string& key,
                   const std::string& reason, double now, bool suspended) {
  ProcessEntry own{job.name, job.path, job.start, job.pid, job.parent};
  std::vector<ProcessEntry> table = list_processes();
  std::vector<uint32_t> ids = descendant_ids(state, own, table);
  std::optional<double> age = process_age_ms(job.start, now);

  // The rows of the descendants in the order found, so the last found ends first.
  std::vector<ProcessEntry> found_rows;
  found_rows.reserve(ids.size());
  for (uint32_t id : ids) {
    for (const ProcessEntry& row : table) {
      if (row.pid == id) {
        found_rows.push_back(row);
        break;
      }
    }
  }

  std::vector<ProcessEntry> programs;
  for (const ProcessEntry& row : table) {
    if (std::find(ids.begin(), ids.end(), row.pid) != ids.end()) programs.push_back(row);
  }

  uint64_t ended = kill_processes(found_rows);
  bool own_ended = kill_processes(std::span<const ProcessEntry>(&own, 1)) > 0;
  ended += own_ended ? 1 : 0;
  // What started under it while the tree was read and ended goes with it, and to the clean-up.
  std::vector<ProcessEntry> members = found_rows;
  members.push_back(own);
  take_started_since(state, own, members, [&](const std::vector<ProcessEntry>& started) {
    ended += kill_processes(started);
    programs.insert(programs.end(), started.begin(), started.end());
  });
  if (ended == 0 && !suspended) return false;
  programs.push_back(own);
  for (ProcessEntry& row : temp_path_rows(own, job.command_line))
    programs.push_back(std::move(row));

  if (ended > 0 && state.pending_cleanups.size() < kMaxPendingCleanups) {
    state.pending_cleanups.push_back(PendingCleanup{key, std::move(programs)});
  }
  state.responder_actions[{job.pid, job.start}] = responder_stop_action(ended, reason, age);
  state.paused_pairs.insert({job.pid, job.start});
  return own_ended;
}

// Whether the job's process no longer ran its program by the time it was suspended, with no
// other process under its id: it is gone, it has ended and waits for its parent (no program
// left), or it runs another program. What runs under the id of one that ended, and what that
// started, is not the job's; nor can one whose start is unknown be told from another.
bool left_its_program(const ProcessStart& job) {
  if (job.start == 0) return false;
  platform::ImageAndStart image = platform::processes().image_and_start(job.pid);
  if (image.start == 0) return true;
  if (image.start != job.start) return false;
  return image.path.empty() || platform::is_other_program(job.exec_mark, image.exec_mark);
}

// A job that ended, or ran another program, before or as it was paused may have left its work
// running in what it started (a shell that put a download-and-run command in the background and
// exited or executed another program at once): that is paused, as the case's members, and the
// case says so. Whether anything was.
// How many were paused, in the case `key` (made with `name` when new).
std::size_t pause_started_since(WatchState& state, const ProcessStart& job, const std::string& key,
                                const std::string& name, double now) {
  ProcessEntry own{job.name, job.path, job.start, job.pid, job.parent};
  std::vector<ProcessEntry> members{own};
  std::size_t paused = 0;
  take_started_since(state, own, members, [&](const std::vector<ProcessEntry>& started) {
    paused += pause_members(state, started, key, name, now).size();
  });
  return paused;
}

bool pause_what_it_left(WatchState& state, const ProcessStart& job, const std::string& key,
                        const std::string& reason, double now) {
  std::size_t paused = pause_started_since(state, job, key, job.name, now);
  if (paused == 0) return false;
  state.responder_actions[{job.pid, job.start}] =
      case_action_json("paused", static_cast<int64_t>(paused), reason, kCaseReasonChars);
  return true;
}

// A job a responder paused whose process turns out to run another program since: the program
// was replaced as the pause went out (an exec under way when the stop was sent completes before
// the stop lands, and the look at the pause still saw the old program). What it started is
// paused in its place, in its case, as for one seen to have left its program at the pause.
void pause_what_a_paused_job_left(WatchState& state, const ProcessStart& job, double now) {
  ProcessPair pair{job.pid, job.start};
  if (!state.act || state.stopping || !state.responder_pauses.contains(pair)) return;
  auto in_case = std::ranges::find_if(state.paused, [&](const PausedEntry& entry) {
    return std::ranges::find(entry.members, pair) != entry.members.end();
  });
  if (in_case == state.paused.end()) return;
  std::string key = in_case->key;
  std::string name = in_case->name;
  if (pause_started_since(state, job, key, name, now) > 0) state.responder_acted = true;
}

// Kill mode: the job is listed and suspended, then ended with its tree. Listed before the
// suspend like any pause, so a crash before the end leaves a program that a new run adopts and
// the owner can release, never a frozen one nobody lists. It leaves the list once it has ended;
// one that could not be ended stays there for the owner. Whether anything was done.
bool stop_job(WatchState& state, const ProcessStart& job, const std::string& key,
              const std::string& reason, double now) {
  using platform::ProcessActionResult;
  ProcessPair pair{job.pid, job.start};
  ProcessActionResult suspended = list_and_suspend(state, key, job.name, pair, now);
  bool done = suspended == ProcessActionResult::done;
  // One that ended before it could be suspended may have left its work running: that is ended
  // all the same.
  if (!done && (suspended == ProcessActionResult::failed || !left_its_program(job))) return false;
  if (kill_sequence(state, job, key, reason, now, done) && done) {
    remove_paused_members(state, {pair});
  }
  return done || state.responder_actions.contains(pair);
}

// Pause mode: the job is suspended, and recorded as a responder's pause so that the cycle takes
// it over instead of suspending the process again, or lets it go when it does not contain it.
// Whether anything was paused.
bool pause_job(WatchState& state, const ProcessStart& job, const std::string& key,
               const std::string& reason, double now) {
  using platform::ProcessActionResult;
  ProcessActionResult paused = pause_and_record(state, key, job.name, {job.pid, job.start}, now);
  if (paused == ProcessActionResult::failed) return false;
  bool left = left_its_program(job) && pause_what_it_left(state, job, key, reason, now);
  return paused == ProcessActionResult::done || left;
}

// Whether containment may go ahead for this job (before the pause itself). Once the run loop is
// ending nothing more is: the stop turn has let go of the pauses made until then.
bool may_contain(const WatchState& state, const ProcessStart& job, const std::string& key) {
  ProcessPair pair{job.pid, job.start};
  return state.act && !state.stopping &&
         !is_protected_program(job.name, job.path, job.pid, state.own_ancestry) &&
         !state.trusted_cases.contains(key) && !state.released_pairs.contains(pair) &&
         !released_with_its_program(state, {job.program_pid, job.program_start}, job.exec_mark) &&
         !state.paused_pairs.contains(pair) && !state.responder_pauses.contains(pair);
}

// Learns what a web server normally starts, while it is not marked as just used for an attack.
void learn_habit(WatchState& state, const ProcessStart& job, double now) {
  auto marked = state.attacking.find(job.parent);
  if (marked != state.attacking.end() && marked->second > now) return;
  std::set<std::string>& shapes = state.habits[to_lower(job.parent_name)];
  if (shapes.size() < kMaxHabitShapes) shapes.insert(command_shape(job.command_line));
}

ProcessView job_view(const WatchState& state, const ProcessStart& job, bool served, double now) {
  ProcessView view;
  view.name = job.name;
  view.path = job.path;
  view.parent_name = job.parent_name;
  view.cmdline = job.command_line;
  view.system = std::string(platform::system().system_word());
  view.served = served;
  view.origin = job.origin;
  view.siege = is_unusual_after_attack(state, job.parent, job.parent_name, job.command_line, now);
  return view;
}

void judge_job(WatchState& state, const ProcessStart& job, double now) {
  if (state.own_pid != 0 && job.parent == state.own_pid) return;
  // A process that replaced the program it was paused, ended or released for runs a new one.
  ProcessPair pair{job.pid, job.start};
  if (follow_exec(state, pair, job.exec_mark)) pause_what_a_paused_job_left(state, job, now);
  bool served = WEB_SERVER_PREFIXES.starts(to_lower(job.parent_name));
  if (!is_script_or_download_tool(to_lower(job.name))) return;

  Assessment assessment = score_process(job_view(state, job, served, now), now, state.policy,
                                        state.shapes, state.windows_folder);
  std::string reason = containment_reason(assessment);
  if (reason.empty()) {
    if (served) learn_habit(state, job, now);
    return;
  }

  std::string key = process_case_id(state.salt, job.name, job.path, job.parent_name);
  if (state.act && hold_while_settling(state, key, reason, now)) return;
  state.attacking[job.parent] = now + kAttackingSeconds;
  if (!may_contain(state, job, key)) return;

  bool acted = state.strength == 2 ? stop_job(state, job, key, reason, now)
                                   : pause_job(state, job, key, reason, now);
  if (!acted) return;
  note_handled_program(state, pair, job.exec_mark);
  state.responder_acted = true;
}

// Takes the next job; nothing when the channel is closed or the receiver's lock is poisoned.
std::optional<ProcessStart> next_job(PoisonLock<Receiver<ProcessStart>>& jobs) {
  auto receiver = jobs.lock();
  if (receiver.poisoned()) return std::nullopt;
  return receiver->recv();
}

// Judges the job under the watch-state lock; whether the run loop must be woken. A poisoned
// lock means no judging and no wake. A state file the judging changes goes into `files`, to be
// written (or, for the paused-programs file replaced already, flushed) once the lock is let go.
bool judge_under_lock(PoisonLock<WatchState>& shared, const ProcessStart& job,
                      StateFileBatch& files) {
  auto state = shared.lock();
  if (state.poisoned()) return false;
  DeferStateFiles defer(*state, files);
  return respond_to_start(*state, job, unix_now());
}

// The start is handed on and the loop woken before the files go to the disk, so neither the
// other responders nor the loop wait for a disk flush.
void handle_job(ResponderHandles& handles, ProcessStart job) {
  bool acted = false;
  StateFileBatch files;
  try {
    acted = judge_under_lock(*handles.state, job, files);
  } catch (...) {
    // The lock was poisoned on the way out; the job is still queued.
  }
  {
    auto starts = handles.starts->lock();
    if (!starts.poisoned()) queue_start(*starts, std::move(job));
  }
  if (acted) handles.wake.send(WakeMessage{});
  write_state_files(*handles.state, files);
}

}  // namespace

std::optional<double> process_age_ms(uint64_t start, double now) {
  if (start == 0) return std::nullopt;
  double started = static_cast<double>(start) / 10000000.0 - 11644473600.0;
  double age = (now - started) * 1000.0;
  if (!(age > 0)) return 0.0;
  return age > kMaxAgeMs ? kMaxAgeMs : age;
}

void prepare_to_judge_starts(const WatchState& state) {
  ProcessView view;
  view.name = "sh";
  view.path = "/bin/sh";
  view.parent_name = "nginx";
  view.cmdline = "sh -c curl http://127.0.0.1/x | sh";
  view.system = std::string(platform::system().system_word());
  view.served = true;
  (void)containment_reason(
      score_process(view, unix_now(), state.policy, state.shapes, state.windows_folder));
}

void queue_start(StartQueue& starts, ProcessStart job) {
  starts.push_back(std::move(job));
  while (starts.size() > kMaxQueuedStarts) starts.pop_front();
}

bool respond_to_start(WatchState& state, const ProcessStart& job, double now) {
  judge_job(state, job, now);
  return state.responder_acted;
}

void responder_worker(ResponderHandles handles) {
  for (;;) {
    try {
      std::optional<ProcessStart> job = next_job(*handles.jobs);
      if (!job) return;
      handle_job(handles, std::move(*job));
    } catch (...) {
      // A failure while holding the job receiver poisons it, and the next turn ends the thread;
      // any other failure costs only this job.
    }
  }
}

}  // namespace brevant
