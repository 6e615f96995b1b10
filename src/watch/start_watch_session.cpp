// The watch session: the shared watch state, snapshot and queue of starts, the wake channel, and
// the five threads (`brevant-starts` and four responders) that live until the process ends.
#include <exception>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/process_flags.h"
#include "clean_win/clean_win.h"
#include "platform/platform.h"
#include "watch/neighbours.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr int kResponders = 4;

std::vector<ProcessEntry> copy_processes(PoisonLock<MachineSnapshot>& snapshot) {
  auto guard = snapshot.lock();
  if (guard.poisoned()) return {};
  return guard->processes;
}

// Everything the watch state knows before the threads start.
WatchState new_session_state(const SnapshotHandle& snapshot, const std::string& state_folder,
                             const std::string& salt, const std::string& mode, bool clean,
                             bool fallback_kill, double decide_after,
                             const std::vector<std::string>& service_addresses) {
  ModeFlags flags = mode_flags(mode);
  WatchState state = new_watch_context(snapshot, flags.act, salt, flags.strength, windows_dir());
  state.own_pid = platform::system().own_pid();
  std::map<uint32_t, uint64_t> ancestry = own_ancestry_of(state.own_pid, copy_processes(*snapshot));
  for (const auto& [pid, start] : ancestry) state.own_ancestry.insert(pid);
  state.ancestor_starts = std::move(ancestry);
  bool first_run = is_first_run(state_folder);
  load_watch_memory(state, state_folder, clean);
  sweep_cleanup_leftovers(state_folder);
  (void)resume_held_files(state_folder);
  settle_learning_period(state, state_folder, first_run, learn_hours.load(), unix_now());
  state.decide_after = bounded_decide_after(decide_after);
  state.fallback_kill = fallback_kill;
  state.service_addresses =
      std::set<std::string>(service_addresses.begin(), service_addresses.end());
  state.neighbours = built_neighbours();
  state.web = build_web_watch(state.neighbours);
  state.siege_check = true;
  state.process_feed = false;
  return state;
}

}  // namespace

void console_stop_handler() {
  stop_requested.exchange(true);
}

bool start_detached_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      try {
        platform::system().set_thread_name(name);
        body();
      } catch (...) {
        // A thread that fails ends alone; the agent goes on without it.
      }
    });
    thread.detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

WatchSession start_watch_session_with(const std::string& state_folder, const std::string& salt,
                                      const std::string& mode, bool clean, bool fallback_kill,
                                      double decide_after,
                                      const std::vector<std::string>& service_addresses,
                                      const ThreadStarter& start_thread) {
  auto snapshot = std::make_shared<PoisonLock<MachineSnapshot>>();
  collect_windows_facts(*snapshot);
  WatchState built = new_session_state(snapshot, state_folder, salt, mode, clean, fallback_kill,
                                       decide_after, service_addresses);
  // Before any responder can pause: what an earlier run froze and no case lists runs again, and
  // pauses freeze from here on (kill mode ends what it pauses and freezes nothing).
  if (built.act) claim_pause_group(built, state_folder, built.strength != 2);
  prepare_to_judge_starts(built);
  built.lineage = std::make_shared<ProcessLineage>();

  auto [job_sender, job_receiver] = make_channel<ProcessStart>();
  auto [wake_sender, wake_receiver] = make_channel<WakeMessage>();
  start_thread("brevant-starts", [jobs = std::move(job_sender), lineage = built.lineage]() mutable {
    poll_process_starts(std::move(jobs), stop_requested, std::move(lineage));
  });

  auto state = std::make_shared<PoisonLock<WatchState>>(std::move(built));
  auto starts = std::make_shared<PoisonLock<StartQueue>>();
  auto jobs = std::make_shared<PoisonLock<Receiver<ProcessStart>>>(std::move(job_receiver));
  for (int n = 0; n < kResponders; ++n) {
    start_thread("brevant-responder-" + std::to_string(n),
                 [handles = ResponderHandles{wake_sender, jobs, state, starts}]() mutable {
                   responder_worker(std::move(handles));
                 });
  }
  // The session keeps no sender of its own: once every responder has ended, the wake channel
  // counts as closed and the wait only times out.
  return WatchSession{std::move(wake_receiver), std::nullopt, state, snapshot, starts, {}, false};
}

WatchSession start_watch_session(const std::string& state_folder, const std::string& salt,
                                 const std::string& mode, bool clean, bool fallback_kill,
                                 double decide_after,
                                 const std::vector<std::string>& service_addresses) {
  return start_watch_session_with(state_folder, salt, mode, clean, fallback_kill, decide_after,
                                  service_addresses, start_detached_thread);
}

}  // namespace brevant
