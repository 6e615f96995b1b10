// The watcher's whole working memory, `WatchState`, and the small judgements made on it: the
// level and re-report rule for subjects that are not programs, holding programs while the
// machine settles in, and the test for a command that is out of character after an attack.
// One record lives behind one lock for a whole run; every function here expects the caller to
// hold that lock.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bounded_map.h"
#include "base/json.h"
#include "base/poison_lock.h"
#include "net/net.h"
#include "score/score.h"
#include "watch/state/neighbours.h"
#include "watch/state/text_hash.h"
#include "watch/state/web_windows.h"
#include "win/win.h"

namespace brevant {

// The shared snapshot of processes and connections, behind its own lock; the watch session
// holds the same handle.
using SnapshotHandle = std::shared_ptr<PoisonLock<MachineSnapshot>>;

// A process as the watcher remembers it: (pid, start as a FILETIME count), never the pid alone.
using ProcessPair = std::pair<uint32_t, uint64_t>;

// How many acted-on pairs and reported cases a run remembers; beyond it the oldest is forgotten.
inline constexpr std::size_t kMaxActedOnPairs = 10000;
inline constexpr std::size_t kMaxReportedCases = 10000;

// The last report of a case.
struct ReportedCase {
  std::string level;  // the level text as reported
  int64_t points = 0;
  double time = 0;  // seconds since 1970
  bool operator==(const ReportedCase&) const = default;
};

// One program the watch cycle follows across cycles, keyed by (pid, start). A process that
// replaces its program (its exec mark changes) is followed as the new program from then on.
struct TrackedProgram {
  std::optional<double> file_age;  // whole seconds from the image file's creation to first seen
  std::string name;
  std::string path;  // empty when unavailable
  uint64_t start = 0;
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string parent_name;                   // empty until known
  std::vector<RemoteEndpoint> remotes;       // outbound remote ends, in order of first sight
  std::vector<ContactTimes> contacts;        // per remote end, the newest 64 connection times
  std::vector<InboundPort> inbound;          // per local port others connected to, the peers
  std::string origin;                        // the first ancestor above a chain of shells
  uint32_t origin_pid = 0;                   // its process: the launcher of its command stream
  bool origin_by_records = false;            // see StartOrigin: kept, never walked again
  std::optional<std::string> cmdline;        // absent until known; may then be empty
  std::optional<SignatureResult> signature;  // absent until known
  std::set<std::tuple<std::string, uint16_t, uint16_t>>
      connections_seen;  // (address, local, remote port)
  double first_seen = 0;
  double last_seen = 0;
  platform::ExecMark exec_mark = 0;  // the program the record is of; 0: unknown
  ProcessPair program_of{0, 0};      // a fork's: the process whose program it runs (ProcessStart)
  bool stream_noted = false;         // its command went into its launcher's command stream
  bool repeat_counted = false;       // counted in its case's repeats
};

// The host names or addresses one program talked to, and when it was first and last seen.
struct BaselineEntry {
  std::vector<std::string> remotes;  // sorted, at most 40
  double first = 0;
  double last = 0;
  bool operator==(const BaselineEntry&) const = default;
};

// The commands started under one launcher, oldest first, at most 64.
struct CommandStream {
  uint32_t launcher = 0;
  std::vector<std::pair<double, std::string>> commands;  // (first seen of the program, command)
};

// One paused case: its programs, and whether it waits for the owner's decision.
struct PausedEntry {
  std::string key;
  std::vector<ProcessPair> members;
  std::string name;
  double at = 0;      // when it was paused, with its fraction
  bool held = false;  // the decide fallback leaves it alone
  // The group each frozen member came from, to go back to once let go (where pauses freeze).
  std::map<ProcessPair, std::string> origins;
  bool operator==(const PausedEntry&) const = default;
};

// One peer of the machine as the fleet service is told of it.
struct PeerEndpoint {
  std::string address;
  uint16_t port = 0;      // the local port for an inbound peer, else the remote port
  std::string direction;  // "in" or "out"
  auto operator<=>(const PeerEndpoint&) const = default;
};

// A clean-up a responder queued after ending a program and its descendants in kill mode.
struct PendingCleanup {
  std::string key;                     // the program's case id
  std::vector<ProcessEntry> programs;  // the ended descendants, the program, its temporary files
};

// One request of a web client whose decoded target matched an attack rule.
struct ShapedRequest {
  // The attack rule's label: a view of the rules' own text, which lives as long as the program,
  // so that the judging of many such requests reads no text of its own for each.
  std::string_view label;
  double time = 0;
  uint16_t status = 0;
};

// Per web client, its time windows (times in seconds since 1970). Lists keep the order in which
// entries were added; nothing depends on the order of the maps. Every map is keyed with the web
// watch's `text_hash`.
struct WebClientState {
  explicit WebClientState(const TextHash& hash) : not_found_paths(hash), number_patterns(hash) {}

  EntryList<ShapedRequest> shaped_requests;  // kept 300 s
  EntryList<double> sign_in_times;           // POSTs to a sign-in path, kept 60 s
  EntryList<double> shell_times;    // script calls with a command parameter answered 200, 300 s
  EntryList<double> failure_times;  // POST, PUT and PATCH answered 500 or more, kept 60 s
  TextTimes not_found_paths;        // path answered 403 or 404 -> last time, kept 60 s
  // Address pattern -> (record number -> last time it was asked for), kept 60 s.
  NumberPatterns number_patterns;
  uint64_t number = 0;  // order of first sight: the client seen first has the smallest
  double last_seen = 0;
};

using WebClients = std::unordered_map<std::string, WebClientState, TextHash, TextEqual>;

// What the web watch follows: access logs and web roots found at the start of the run.
struct WebWatchState {
  std::vector<std::string> log_files;
  std::vector<std::string> web_roots;
  std::map<std::string, uint64_t> offsets;                      // how far each log has been read
  std::map<std::string, std::vector<std::string>> w3c_columns;  // of each W3C log's "#Fields:"
  // Keys the hash of every map of texts below; drawn from the random source when the web watch
  // is made.
  TextHash text_hash = TextHash::drawn();
  // By client address as logged; `WebClientState::number` gives their order.
  WebClients clients = WebClients(0, text_hash);
  uint64_t next_client = 0;
  std::optional<std::set<std::string>> known_scripts;  // absent until the first root scan
  double last_root_scan = 0;
  double last_container_refresh = 0;
  bool container_refresh = false;
};

// The startup entries known on this machine.
struct StartupBaseline {
  std::string path;                                 // of kestrane-startup.json
  std::map<std::string, std::string> fingerprints;  // entry key -> fingerprint
  bool baseline_new = false;  // the file was missing or damaged: the next pass only records
};

// An address whose inbound traffic is to be blocked.
struct InboundBlock {
  std::string case_id;
  double until = 0;
  bool block = false;  // only marked addresses are blocked
};

// One snapshot of a state file: its whole text, or its removal, numbered in order of change.
struct StateFileWrite {
  std::string path;
  std::optional<std::string> text;  // absent: the file is removed
  uint64_t version = 0;
  bool flush_only = false;  // replaced or removed already: only its flush to the disk is left
};

// What a writer found after writing one snapshot: whether the file is there.
struct StateFileOutcome {
  std::string path;
  uint64_t version = 0;
  bool present = false;
};

// The newest snapshot of each state file that reached the disk, shared by every writer of one
// watch state. Its lock is held across a write, and never while waiting for the watch-state lock,
// so an older snapshot taken under the watch-state lock never replaces a newer one.
struct WrittenVersions {
  std::mutex mutex;
  std::map<std::string, uint64_t> newest;  // by path
};

// The snapshots one holder of the watch-state lock took, written once it has let the lock go.
struct StateFileBatch {
  std::vector<StateFileWrite> writes;  // in order of change
  std::shared_ptr<WrittenVersions> written;
};

// Containers are ordered so that whatever is written from them comes out in a stable order.
struct WatchState {
  SnapshotHandle snapshot;              // the machine snapshot the watch cycle copies from
  // Under which process each recent start began, shared with the start poller that notes them;
  // null: the walks down a program's tree go by the current parents alone.
  std::shared_ptr<ProcessLineage> lineage;
  std::string salt;                     // keys every case id
  std::string windows_folder;           // lower-cased, one trailing backslash
  PolicyTable policy;                   // point adjustments per signal kind
  std::vector<ShapePair> shapes;        // pairs of kinds that together are a sign of attack
  std::set<std::string> trusted_cases;  // never reported, held or acted on
  std::vector<std::string> tor_exits;   // Tor exit addresses the fleet service lists
  std::vector<FleetIndicator> fleet_indicators;  // addresses other machines were attacked through
  std::vector<std::string> fleet_suspects;       // fleet machines with an open attack case
  std::set<uint32_t> own_ancestry;      // the agent and up to 16 ancestors: never paused or ended
  std::vector<TrackedProgram> tracked;  // in insertion order
  // Suspended or ended by this agent: not acted on again. A pair leaves when its process is gone.
  BoundedSet<ProcessPair, kMaxActedOnPairs> paused_pairs;
  std::set<ProcessPair> released_pairs;  // released or forgotten: never paused again
  // The program (its exec mark) each pair of `paused_pairs`, `released_pairs` and
  // `responder_pauses` was handled for, where known: a pair covers that program only.
  std::map<ProcessPair, platform::ExecMark> handled_programs;
  BoundedMap<std::string, ReportedCase, kMaxReportedCases> reported;  // last report of each case
  std::map<std::string, uint64_t> repeat_counts;  // further processes of a reported program
  std::map<std::string, BaselineEntry> baseline;  // by case key
  std::map<std::string, SignatureResult, std::less<>> signatures;          // by image path
  std::map<std::string, std::vector<std::string>, std::less<>> dns_names;  // the cycle's copy
  std::vector<CommandStream> command_streams;                              // in order of creation
  std::map<uint32_t, double> attacking;   // parent pid -> until when it counts as just attacked
  std::set<std::string> seen_detections;  // Defender detections already handed on
  std::map<std::string, std::set<std::string>> habits;  // program name -> its command shapes
  std::map<ProcessPair, Json> responder_actions;        // the responders' own case actions
  std::optional<std::string> state_folder;              // absent: no state file is written
  std::vector<PausedEntry> paused;                      // the live paused cases
  std::vector<PausedEntry> paused_loaded;  // read from the paused-programs file, not adopted
  std::deque<Json> action_results;         // oldest first
  std::map<std::string, std::string> watched_hosts;  // the fleet service's "watch" list
  std::string tor_exit_revision;                     // of the Tor exit list, at most 64 characters
  std::map<std::string, double> local_addresses;     // own address -> last seen
  std::map<PeerEndpoint, double> peer_endpoints;     // peer -> last seen
  std::optional<std::vector<std::string>> applied_block;   // the firewall rules as last set
  std::map<std::string, std::vector<Json>> cleanup_steps;  // clean-up outcomes by case key
  std::vector<PendingCleanup> pending_cleanups;            // at most 64
  std::vector<Json> queued_findings;  // cases waiting to join the next cycle's list
  std::optional<WebWatchState> web;   // absent: nothing to follow
  std::optional<StartupBaseline> startup_baseline;
  std::vector<std::string> fleet_block;  // addresses the service asked to block, at most 200
  // The watch cycle's own working memory; what it keeps there is its business.
  std::map<std::string, Json> cycle_notes;
  std::map<std::string, Json> cycle_marks;
  std::map<std::string, InboundBlock> inbound_blocks;  // by address
  std::set<std::string> settled_held;                  // cases held while settling, at most 2000
  std::set<std::string> confirmed_cases;               // confirmed as attacks: never left running
  std::map<std::string, std::string> hold_reasons;     // "learning" or "here first", by case key
  std::set<std::string> service_addresses;             // the fleet service's own: never blocked
  // Processes a responder suspended, by (pid, start), with the time of the pause; each is also
  // listed in its case in `paused`. The cycle takes a pair over when it pauses the case, or
  // resumes it.
  std::map<ProcessPair, double> responder_pauses;
  // The start of each ancestor in `own_ancestry`, so a pid reused by another process is not
  // protected.
  std::map<uint32_t, uint64_t> ancestor_starts;
  Neighbours neighbours;  // clean-up, startup entries and web watch as this build has them
  // Where the state files changed by the current holder go until it lets the lock go; null:
  // they are written at once.
  StateFileBatch* deferred_files = nullptr;
  std::shared_ptr<WrittenVersions> written_files = std::make_shared<WrittenVersions>();
  uint64_t file_version = 0;         // of the newest state file snapshot taken
  uint64_t paused_file_version = 0;  // of the snapshot `paused_file_written` tells of
  // The last save of the paused-programs file did not land (a full disk, a folder that cannot be
  // written): the file does not list what is paused, and each cycle saves it again.
  bool paused_file_pending = false;

  double decide_after = 20.0;        // age at which the decide fallback acts, at least 5
  uint64_t process_count = 0;        // processes in the last cycle
  uint64_t connection_count = 0;     // connections in the last cycle
  double web_judged_at = 0;          // the last web pass
  double memory_saved_at = 0;        // the last write of the memory files
  double startup_passed_at = 0;      // the last startup-entry pass
  double learning_until = 0;         // end of the learning period; 0: none
  bool paused_file_written = false;  // the paused-programs file exists because it was saved
  bool fallback_kill = false;        // the decide fallback stops the case
  bool block_failed = false;         // the last firewall update failed
  bool process_feed = false;         // no system feed of process starts on this platform
  bool clean = true;                 // clean-up after a stop in kill mode
  double dns_copied_at = 0;          // the last copy of the DNS names
  double defender_read_at = 0;       // the last look at Defender detections
  double directory_read_at = 0;      // the last look at the Security-log findings
  uint64_t cycle_count = 0;          // watch cycles run
  uint32_t own_pid = 0;              // the agent's own process
  bool act = false;                  // responses allowed (every mode but report)
  bool siege_check = false;          // the after-attack test runs only when on
  bool responder_acted = false;      // a responder paused or ended something since the last cycle
  bool stopping = false;             // the run loop is ending: responders act on nothing more
  uint8_t strength = 0;              // 2 in kill, 1 in decide, 0 otherwise
};

// A new record: the given snapshot, act flag, salt, strength and Windows folder; everything
// else empty, absent, false or 0, but decide-after 20 seconds and clean-up on.
WatchState new_watch_context(SnapshotHandle snapshot, bool act, std::string salt, uint8_t strength,
                             std::string windows_folder);

// Judges a subject that is not a program from its signals and appends its case to `findings`
// when it is SUSPECT or HOSTILE, not trusted, and new, higher than its last report, 2 points
// above it, or last reported six hours ago or more.
void judge_level(double now, std::vector<Json>& findings, const WatchState& state, std::string key,
                 std::string name, std::string path, std::vector<Json> signals,
                 std::vector<Json> remotes);

// Whether a program hostile by score alone must be left running because the machine is still
// settling in (or it was first met then): records why in `hold_reasons` and keeps settled.json.
bool hold_while_settling(WatchState& state, std::string_view key, std::string_view reason,
                         double now);

// Writes settled.json from the learning end and the held cases; nothing without a state folder.
// A failed write is left for the next one.
void write_settled_file(WatchState& state);

// Whether a parent used for an attack in the last 600 seconds starts a command it does not
// normally start.
bool is_unusual_after_attack(const WatchState& state, uint32_t parent_pid,
                             std::string_view parent_name, std::string_view command_line,
                             double now);

// ---------------------------------------------------------------------------------------------
// State files written outside the lock
//
// A holder of the watch-state lock that changes a state file takes a snapshot of its text; the
// file is written at once, or, while the holder defers its writes, after it has let the lock go,
// so the responders never wait for a disk flush. Either way each file is replaced whole (a crash
// leaves the old or the new text), and of two snapshots of one file the older never lands after
// the newer.

// Stores a snapshot of a state file (its removal for no text): written at once, or added to the
// batch of a holder that defers its writes.
void store_state_file(WatchState& state, std::string path, std::optional<std::string> text);

// Replaces (or removes) a state file at once, with the lock held, so that what the holder does
// next is on record; only the flush to the disk is left to the holder's deferred writes (done at
// once when it defers none). A file written this way must never be stored by `store_state_file`,
// whose older snapshot could land after it. Whether the file now holds the text (or is gone).
bool replace_state_file_now(WatchState& state, std::string path, std::optional<std::string> text);

// Writes the newest snapshot of each file of the batch that no newer snapshot has replaced on
// disk yet, in order of change; what became of each file written. Takes no watch-state lock.
std::vector<StateFileOutcome> write_state_file_batch(const StateFileBatch& batch);

// Takes what became of a state file into the state (whether the paused-programs file is there).
void note_state_file(WatchState& state, const StateFileOutcome& outcome);

// While it lives, the state files the holder changes go into `batch`; made and destroyed with
// the lock held.
class DeferStateFiles {
 public:
  DeferStateFiles(WatchState& state, StateFileBatch& batch);
  ~DeferStateFiles();
  DeferStateFiles(const DeferStateFiles&) = delete;
  DeferStateFiles& operator=(const DeferStateFiles&) = delete;

 private:
  WatchState& state_;
  StateFileBatch* previous_;
};

// Writes the batch with no lock held, then takes the outcomes into the state under the lock
// (nothing is taken when it is poisoned).
void write_state_files(PoisonLock<WatchState>& shared, const StateFileBatch& batch);

// Runs `work` on the state under its lock with the state files it changes deferred, lets the lock
// go, then writes them. `on_poisoned` is the result when the lock is poisoned (`work` is not
// run). A failure inside `work` still writes the snapshots taken before it.
template <class Value, class Work>
Value hold_then_write_files(PoisonLock<WatchState>& shared, Value on_poisoned, Work&& work) {
  StateFileBatch batch;
  std::optional<Value> value;
  try {
    auto state = shared.lock();
    if (state.poisoned()) return on_poisoned;
    DeferStateFiles defer(*state, batch);
    value.emplace(work(*state));
  } catch (...) {
    write_state_files(shared, batch);
    throw;
  }
  write_state_files(shared, batch);
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------
// The watcher's memory

// Stores the state folder and the clean flag, then reads the paused cases, the program baseline
// with the seen detections, the habits and the startup baseline from that folder. Never fails: a
// missing or damaged file leaves its part empty.
void load_watch_memory(WatchState& state, const std::string& state_folder, bool clean);

// Lets every paused program listed in the folder's paused-programs file continue, from a state
// of its own (for `forget`); the number of cases let go. Never fails.
uint64_t release_all_paused(const std::string& state_folder);

// The largest paused-programs file that is read; none larger is written.
inline constexpr uint64_t kPausedFileMax = 199999;

// The paused cases the folder's paused-programs file lists; nothing when it cannot be read.
std::optional<std::vector<PausedEntry>> read_paused_cases(const std::string& folder);

// The name of the group that pauses of this state folder freeze in: the same for every run and
// `forget` of the folder, another for another folder.
std::string pause_group_name(const std::string& state_folder);

// Names the agent's pause group for the folder (new pauses freeze unless `freeze` is false) and
// lets go, running, whatever the group holds that the loaded paused cases do not list.
void claim_pause_group(const WatchState& state, const std::string& state_folder, bool freeze);

// ---------------------------------------------------------------------------------------------
// Pausing and ending programs (each action checks the process's start first)

// Suspends each row with a pid above 4; the (pid, start) pairs suspended, in row order.
std::vector<ProcessPair> pause_processes(std::span<const ProcessEntry> rows);

// Makes sure a paused process is stopped (stopped again where another process resumed it); false
// when it is gone or cannot be stopped.
bool stays_suspended(const ProcessPair& pair);
// How many of the paused processes another program holds, so that the agent can only stop them
// again whenever they run.
std::size_t held_by_another(const std::vector<ProcessPair>& pairs);

// Ends the rows from the last to the first, pids below 5 skipped; how many were ended.
uint64_t kill_processes(std::span<const ProcessEntry> rows);

// Appends the pairs to the paused case `key` (a new entry at the end when there is none, with
// `name` and `now`), then saves the paused-programs file. A pair the case lists already is not
// listed twice.
void add_paused_members(WatchState& state, const std::string& key,
                        const std::vector<ProcessPair>& pairs, const std::string& name, double now);

// Takes the pairs out of every paused case (a case left empty goes) and saves the file when that
// changed anything.
void remove_paused_members(WatchState& state, const std::vector<ProcessPair>& pairs);

// ---------------------------------------------------------------------------------------------
// Responder pauses

// Suspends a process a responder must contain, listed first in the paused case `key` (made with
// `name` and `now` when new) so it is on record before it stops. What the suspension came to;
// unless done, the listing is taken back.
platform::ProcessActionResult list_and_suspend(WatchState& state, const std::string& key,
                                               const std::string& name, const ProcessPair& pair,
                                               double now);

// `list_and_suspend`, then records the pause as a responder's when it was done.
platform::ProcessActionResult pause_and_record(WatchState& state, const std::string& key,
                                               const std::string& name, const ProcessPair& pair,
                                               double now);

// Lets go of responder pauses: each process is resumed (start checked) when `resume`, then its
// record and its listing are dropped.
void let_go_responder_pauses(WatchState& state, const std::vector<ProcessPair>& pairs, bool resume);

// ---------------------------------------------------------------------------------------------
// The programs handled pairs were handled for

// The mark of the program the process runs now, asked of the system; nothing when no process
// runs with the pair's id and start.
std::optional<platform::ExecMark> exec_mark_now(const ProcessPair& pair);

// Records the program a pair is paused, ended or released for; the first one recorded stays
// until the pair is handled no more. An unknown mark (0) records nothing: the pair then covers
// whatever its process runs.
void note_handled_program(WatchState& state, const ProcessPair& pair, platform::ExecMark mark);

// Whether the pair was handled for another program than the one of `mark`.
bool handled_for_other_program(const WatchState& state, const ProcessPair& pair,
                               platform::ExecMark mark);

// The pair is handled no more: it leaves the paused and released pairs (a paused case still
// lists it, and a responder's pause is still the responder's).
void forget_handled_program(WatchState& state, const ProcessPair& pair);

// Whether a fork that runs the program of the process `program` (see ProcessStart; {0, 0} for
// a process that runs its own) goes free with it: that pair was released for the program of
// `mark`. A release covers the program's forks.
bool released_with_its_program(const WatchState& state, const ProcessPair& program,
                               platform::ExecMark mark);

// When `seen` tells that the process may run another program than its pair was handled for,
// asks the system; a pair whose process does is handled no more. Whether it was forgotten.
bool follow_exec(WatchState& state, const ProcessPair& pair, platform::ExecMark seen);

// Drops the marks of pairs that are handled no more.
void drop_unhandled_marks(WatchState& state);

// ---------------------------------------------------------------------------------------------
// Paused cases

enum class FinishHow { stop, release };

// Adopts the loaded paused cases that still have a running member (only those members); puts
// their pairs into `paused_pairs` when acting; saves when it adopted one. A loaded case whose key
// the run already holds joins that case, its members first. An empty table adopts and drops
// nothing.
void refresh_paused(WatchState& state, const std::vector<ProcessEntry>& rows, double now);

// Stops or releases the paused case `key`: its live members are ended (last first) or resumed
// when acting, its pairs leave the responder pauses (and on release leave `paused_pairs` and
// join `released_pairs`), the file is saved and an action result queued. Nothing for an unknown
// key; an empty table finishes nothing.
void finish_paused(WatchState& state, std::string_view key, FinishHow how,
                   const std::vector<ProcessEntry>& rows, double now, bool fallback);

// Copies of the rows of the members that still run with their start and are not protected.
std::vector<ProcessEntry> live_members(std::span<const ProcessPair> members,
                                       const std::vector<ProcessEntry>& rows,
                                       const std::set<uint32_t>& own_ancestry);

// Writes kestrane-paused.json from `paused` and the loaded cases not adopted yet (removes it when
// none is left); nothing without a state folder. A write that fails leaves `paused_file_pending`
// set, for the next cycle to write again; `paused_file_written` tells whether the file is there.
void save_paused(WatchState& state);

// Whether the process is held paused in a case while the paused-programs file could not be
// written: the file on disk does not hold it.
bool paused_but_unlisted(const WatchState& state, const ProcessPair& pair);

// After programs of a case were ended: ends other running copies of their eligible files and
// runs the clean-up of the case through the neighbours; at most 12 outcome objects. Nothing
// without a state folder, with clean-up off or when not acting.
std::vector<Json> cleanup_after_stop(WatchState& state, const std::string& key,
                                     const std::vector<ProcessEntry>& ended,
                                     const std::vector<ProcessEntry>& rows,
                                     const std::vector<std::string>& search_texts, double now);

// ---------------------------------------------------------------------------------------------
// Commands, trusted cases and results

// Carries out the first 16 elements of a list of {"key", "action"} commands ("stop",
// "release", "hold") on paused cases; nothing unless acting and the value is an array.
void run_commands(WatchState& state, const Json& commands, double now);

// Releases every paused case (loaded ones adopted first); how many cases were finished.
uint64_t release_all(WatchState& state, double now);

// The oldest 16 (or fewer) queued action results, taken off the queue.
std::vector<Json> take_results(WatchState& state);

// Records each case's level, score and `now` as its last report, marks its Defender detection
// seen and, for a detection case, asks the next cycle to write the memory files.
void remember_reported(WatchState& state, const std::vector<Json>& cases, double now);

// Replaces the trusted cases with the well-formed case ids of an array (anything else: none).
void set_trusted_cases(WatchState& state, const Json& value);

// ---------------------------------------------------------------------------------------------
// Tracked programs and process chains

// Finds the tracked program with the row's (pid, start) or appends a new one, then fills an
// empty parent name, an absent command line, and sets last seen to `now`. A start of another
// program than the record's (the process replaced its program) renews the record first; a row
// of the process table never does (the copy may be older than the record).
void note_tracked(WatchState& state, const ProcessEntry& row, std::string_view parent_name,
                  const std::optional<std::string>& command_line, double now);
void note_tracked(WatchState& state, const ProcessStart& row, std::string_view parent_name,
                  const std::optional<std::string>& command_line, double now);

// The record takes the program its process runs now, as the row and command line tell: a new
// program first seen `now`, whose parent name stays and whose other facts start afresh.
void renew_tracked(TrackedProgram& program, const ProcessEntry& row,
                   const std::optional<std::string>& command_line, double now);

// The pids, in list order and at most `max`, of tracked programs without a command line that
// are shells, script hosts, download tools, reconnaissance tools or script interpreters.
std::vector<uint32_t> recon_processes(std::span<const TrackedProgram> tracked, std::size_t max);

// The "chain" of a program: up to 6 {"name", "path"} objects, parent first, up by parent id;
// it stops at pid 0, a pid not in the rows, one already met (the program's own included), or a
// row that started after its child (the id was reused).
Json process_chain(uint32_t pid, uint64_t start, uint32_t parent,
                   const std::vector<ProcessEntry>& rows);

// ---------------------------------------------------------------------------------------------
// Case evidence

// {"category", "evidence", "id", "points"} of every signal of category "antivirus" or
// "behaviour" (exactly), in order.
std::vector<Json> signal_to_json(std::span<const Signal> signals);
// The same object for every signal, in order.
std::vector<Json> all_signals_to_json(std::span<const Signal> signals);

// Remote objects ("direction" "out") of the first `limit` remote ends with a public address.
std::vector<Json> remotes_to_json(std::span<const RemoteEndpoint> remotes, std::size_t limit);

// Remote objects ("direction" "in", the listener's port) of the public peers among the first two
// peers of one listener, at most `limit`.
std::vector<Json> connection_to_json(const InboundPort& listener, std::size_t limit);

// Up to `limit` (program, sorted array of at most 300 of its shapes) pairs of the habits.
std::vector<std::pair<std::string, Json>> habit_entry_json(
    const std::map<std::string, std::set<std::string>>& habits, std::size_t limit);

// The distinct lower-cased tokens ([a-z0-9_./:-]{2,}) of a text, sorted.
std::set<std::string> command_tokens(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Advisory addresses and temporary paths

// Whether an address text is on the built-in advisory list or is a fleet indicator's address,
// by exact text.
bool is_advisory_address(const WatchState& state, std::string_view address);

// The addresses of the remote ends that are advisory addresses, in order (repeats kept).
std::vector<std::string> advisory_hits(const WatchState& state,
                                       std::span<const RemoteEndpoint> remotes);

// The paths under /tmp/, /var/tmp/, /dev/shm/, /private/tmp/ or /private/var/tmp/ that a
// command line names, sorted and without repeats.
std::set<std::string> unix_temp_paths(std::string_view command_line);

// ---------------------------------------------------------------------------------------------
// Firewall block

// Brings the two "Brevant fleet block" rules in line with the marked inbound blocks and the
// fleet block list (at most 200 addresses); only in decide and kill. Sets `applied_block` on
// success and `block_failed` to the outcome; an unchanged list costs nothing.
void sync_block_rule(WatchState& state);

// Deletes the rules when some were applied and the agent acts; leaves an empty applied list.
void remove_block_rule(WatchState& state);

}  // namespace brevant
