// The watch engine: the responders that judge new shells, script hosts and download tools the
// moment they start, and the watch cycle that joins everything known about the machine into
// judged subjects and cases; then the session that starts them, the step and the wait between
// steps, and the standalone run loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/bounded_map.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/poison_lock.h"
#include "watch/state/watch_state.h"
#include "win/win.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Responders

// A message without content that tells the run loop to start its next step now.
struct WakeMessage {};

// The process starts queued for the next watch step, oldest first.
using StartQueue = std::deque<ProcessStart>;

// At most this many starts wait in the queue; one more drops the oldest.
inline constexpr std::size_t kMaxQueuedStarts = 2000;

// What one responder thread holds: its own sending end of the wake channel and handles on the
// job receiver (shared by all responders behind a lock of its own), the watch state and the
// queue of starts.
struct ResponderHandles {
  Sender<WakeMessage> wake;
  std::shared_ptr<PoisonLock<Receiver<ProcessStart>>> jobs;
  std::shared_ptr<PoisonLock<WatchState>> state;
  std::shared_ptr<PoisonLock<StartQueue>> starts;
};

// The body of a responder thread: takes one job after another until the job channel is closed
// or the job receiver's lock is poisoned. Catches everything.
void responder_worker(ResponderHandles handles);

// Judges one new process with the watch state held, pausing (or in kill mode ending) it when it
// must be contained. Returns whether a responder acted since the last watch cycle.
bool respond_to_start(WatchState& state, const ProcessStart& job, double now);

// Judges a made-up start once, so that the rule patterns are compiled before the responders
// start and the first real start judged does not wait for them. Acts on nothing.
void prepare_to_judge_starts(const WatchState& state);

// Appends a start to the queue, dropping the oldest beyond kMaxQueuedStarts.
void queue_start(StartQueue& starts, ProcessStart job);

// Milliseconds from a process's start (a FILETIME count) to `now`, between 0 and 99999; nothing
// for a start of 0.
std::optional<double> process_age_ms(uint64_t start, double now);

// ---------------------------------------------------------------------------------------------
// The watch cycle

// One pass of the watcher, with the watch state's lock held by the caller: copies the snapshot,
// keeps the tracked programs, judges them and acts as the mode says, turns detections and
// directory findings into subjects, runs the startup and web passes, keeps the firewall block
// and the memory files, and returns at most 8 new cases, highest score first.
std::vector<Json> watch_cycle(WatchState& state, double now, const StartQueue& starts,
                              FactsStore& facts = facts_store());

// Whether an address is worth remembering as the machine's own or as a peer: public, or at
// least not loopback, link-local, unspecified or multicast.
bool is_usable_address(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The session, the step and the wait, and the standalone run loop

// The handles the session shares with its threads.
using WatchStateHandle = std::shared_ptr<PoisonLock<WatchState>>;
using StartsHandle = std::shared_ptr<PoisonLock<StartQueue>>;

// What a run loop holds from its start to its end; moved, never copied.
struct WatchSession {
  Receiver<WakeMessage> wake;  // responders' messages that an action awaits the next cycle
  std::optional<std::chrono::steady_clock::time_point> last_full_refresh;
  WatchStateHandle state;
  SnapshotHandle snapshot;
  StartsHandle starts;  // queued by the responders for the next step, oldest first
  std::map<std::string, std::vector<Json>> persistence_cache;  // program path -> its items
  bool woken = false;                                          // a wake message ended the last wait
};

// The two flags every response reads, from the exact mode word.
struct ModeFlags {
  bool act = false;
  uint8_t strength = 0;
};
ModeFlags mode_flags(std::string_view mode);

// Sets the stop flag; the console stop request's handler.
void console_stop_handler();

// Starts a detached thread with the given name running `body`, which catches everything; false
// when the thread could not be created.
using ThreadStarter = std::function<bool(std::string name, std::function<void()> body)>;
bool start_detached_thread(std::string name, std::function<void()> body);

// Builds everything a run loop holds and starts `brevant-starts` and the four responders. It
// never fails: a failure inside gives a session with less in it.
WatchSession start_watch_session(const std::string& state_folder, const std::string& salt,
                                 const std::string& mode, bool clean, bool fallback_kill,
                                 double decide_after,
                                 const std::vector<std::string>& service_addresses);
// The same with the threads started through `start_thread` (tests record them).
WatchSession start_watch_session_with(const std::string& state_folder, const std::string& salt,
                                      const std::string& mode, bool clean, bool fallback_kill,
                                      double decide_after,
                                      const std::vector<std::string>& service_addresses,
                                      const ThreadStarter& start_thread);

// The pieces of the session's set-up, each on the state being built.
// The agent and at most 16 ancestors by pid, each with its start; a parent that started after
// its child, a pid met again or a pid not in the rows ends the walk.
std::map<uint32_t, uint64_t> own_ancestry_of(uint32_t own_pid,
                                             const std::vector<ProcessEntry>& rows);
// True when none of the baseline, habits and case files exists in the state folder.
bool is_first_run(const std::string& state_folder);
// The learning end and the held cases from settled.json, which is written anew only when it is
// missing or not JSON.
void settle_learning_period(WatchState& state, const std::string& state_folder, bool first_run,
                            double hours, double now);
// At least 5 seconds; a value that is no number gives 5.
double bounded_decide_after(double seconds);
// The web watcher's state from the access logs and web roots found now; nothing when neither.
std::optional<WebWatchState> build_web_watch(const Neighbours& neighbours);
std::optional<WebWatchState> build_web_watch(const Neighbours& neighbours,
                                             const std::vector<std::string>& roots);
extern const std::vector<std::string> ACCESS_LOG_PATTERNS;
extern const std::vector<std::string> WEB_ROOTS;

// One step: the machine facts refreshed, the queued starts taken, one watch cycle; the new
// cases, program cases with the startup entries that start them.
std::vector<Json> watch_step(WatchSession& session);
// Adds "persistence" to program cases, searching each program path once while it is cached.
void add_persistence(WatchSession& session, std::vector<Json>& cases);
// Waits up to 5 seconds; earlier when a responder wakes the loop or a stop is requested.
void wait_for_next_step(WatchSession& session);

// The run loop of a machine that is not enrolled: 0 after a stop request, 1 when the state
// folder cannot be written or its salt file cannot be read.
int run_standalone(const std::string& state_folder, const std::string& mode, bool clean);

// The stop turn's work on the watch state: from now on the responders act on nothing, and the
// processes they paused that no case took over are resumed and leave the paused-programs file.
void stop_responders(WatchState& state);

// The standalone loop's pieces.
// The salt from standalone.json, replaced when missing, not JSON or not valid; an error when
// the file exists and cannot be read or a new salt cannot be written.
Result<std::string> settle_salt(const std::string& state_folder);
// The mode word shown and the one the session runs.
std::string shown_mode(const std::string& mode);
std::string session_mode(const std::string& shown);

using HandledCase = std::tuple<std::string, std::string, std::string>;  // key, level, actions

// How many handed-on cases a run remembers; beyond it the one handed on longest ago is forgotten
// (and would be handed on again).
inline constexpr std::size_t kMaxHandedOnCases = 10000;

struct StandaloneLoop {
  std::string state_folder;
  WatchSession session;
  BoundedSet<HandledCase, kMaxHandedOnCases> handled;  // the cases handed on in this run
};
// One turn after the stop check, with the step given (the watch step in a run).
using StepFunction = std::function<std::vector<Json>(WatchSession&)>;
void standalone_turn(StandaloneLoop& loop, const StepFunction& step);
// The owner's hand-over files applied to the watch state.
void apply_owner_files(StandaloneLoop& loop);
// The decisions a run that ended before deleting their taken file left behind, applied oldest
// first (at the start of a run), each file deleted once applied.
void apply_left_decisions(StandaloneLoop& loop);
// The action results printed, then each new case appended, printed and remembered.
void hand_on_results(StandaloneLoop& loop);
void hand_on_cases(StandaloneLoop& loop, const std::vector<Json>& cases);
// The lines printed for one action result and for one case (without line breaks).
std::vector<std::string> action_result_lines(const Json& result);
std::vector<std::string> case_lines(const Json& finding, const std::string& console_line);

}  // namespace brevant
