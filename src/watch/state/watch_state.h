// The watcher's whole working memory, `WatchState`, and the small judgements made on it: the
// level and re-report rule for subjects that are not programs, holding programs while the
// machine settles in, and the test for a command that is out of character after an attack.
// One record lives behind one lock for a whole run; every function here expects the caller to
// hold that lock.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/poison_lock.h"
#include "net/net.h"
#include "score/score.h"
#include "watch/state/neighbours.h"
#include "win/win.h"

namespace brevant {

// The shared snapshot of processes and connections, behind its own lock; the watch session
// holds the same handle.
using SnapshotHandle = std::shared_ptr<PoisonLock<MachineSnapshot>>;

// A process as the watcher remembers it: (pid, start as a FILETIME count), never the pid alone.
using ProcessPair = std::pair<uint32_t, uint64_t>;

// The last report of a case.
struct ReportedCase {
  std::string level;  // the level text as reported
  int64_t points = 0;
  double time = 0;  // seconds since 1970
  bool operator==(const ReportedCase&) const = default;
};

// One program the watch cycle follows across cycles, keyed by (pid, start).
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
  std::optional<std::string> cmdline;        // absent until known; may then be empty
  std::optional<SignatureResult> signature;  // absent until known
  std::set<std::tuple<std::string, uint16_t, uint16_t>>
      connections_seen;  // (address, local, remote port)
  double first_seen = 0;
  double last_seen = 0;
  bool stream_noted = false;    // its command went into its launcher's command stream
  bool repeat_counted = false;  // counted in its case's repeats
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
  std::string label;  // the attack rule's label
  double time = 0;
  uint16_t status = 0;
};

// Hashes a text and a view of one alike, so that looking a text up needs no copy of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TextTimes = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// Per web client, its time windows (times in seconds since 1970). Lists keep the order in which
// entries were added; nothing depends on the order of the maps.
struct WebClientState {
  std::vector<ShapedRequest> shaped_requests;  // kept 300 s
  std::vector<double> sign_in_times;           // POSTs to a sign-in path, kept 60 s
  std::vector<double> shell_times;  // script calls with a command parameter answered 200, 300 s
  std::vector<double> failure_times;  // POST, PUT and PATCH answered 500 or more, kept 60 s
  TextTimes not_found_paths;  // path answered 403 or 404 -> last time, kept 60 s
  // Address pattern -> (record number -> last time it was asked for), kept 60 s.
  std::unordered_map<std::string, TextTimes, TextHash, std::equal_to<>> number_patterns;
  uint64_t number = 0;  // order of first sight: the client seen first has the smallest
  double last_seen = 0;
};

// What the web watch follows: access logs and web roots found at the start of the run.
struct WebWatchState {
  std::vector<std::string> log_files;
  std::vector<std::string> web_roots;
  std::map<std::string, uint64_t> offsets;                      // how far each log has been read
  std::map<std::string, std::vector<std::string>> w3c_columns;  // of each W3C log's "#Fields:"
  std::map<std::string, WebClientState> clients;                // by client address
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

// Containers are ordered so that whatever is written from them comes out in a stable order.
struct WatchState {
  SnapshotHandle snapshot;              // the machine snapshot the watch cycle copies from
  std::string salt;                     // keys every case id
  std::string windows_folder;           // lower-cased, one trailing backslash
  PolicyTable policy;                   // point adjustments per signal kind
  std::vector<ShapePair> shapes;        // pairs of kinds that together are a sign of attack
  std::set<std::string> trusted_cases;  // never reported, held or acted on
  std::vector<std::string> tor_exits;   // Tor exit addresses the fleet service lists
  std::vector<FleetIndicator> fleet_indicators;  // addresses other machines were attacked through
  std::vector<std::string> fleet_suspects;       // fleet machines with an open attack case
  std::set<uint32_t> own_ancestry;       // the agent and up to 16 ancestors: never paused or ended
  std::vector<TrackedProgram> tracked;   // in insertion order
  std::set<ProcessPair> paused_pairs;    // suspended or ended by this agent: not acted on again
  std::set<ProcessPair> released_pairs;  // released or forgotten: never paused again
  std::map<std::string, ReportedCase> reported;   // the last report of each case
  std::map<std::string, uint64_t> repeat_counts;  // further processes of a reported program
  std::map<std::string, BaselineEntry> baseline;  // by case key
  std::map<std::string, SignatureResult, std::less<>> signatures;          // by image path
  std::map<std::string, std::vector<std::string>, std::less<>> dns_names;  // the cycle's copy
  std::vector<CommandStream> command_streams;                              // in order of creation
  std::map<uint32_t, double> attacking;   // parent pid -> until when it counts as just attacked
  std::set<std::string> seen_detections;  // Defender detections already handed on
  std::map<std::string, std::set<std::string>> habits;  // program name -> its command shapes
  std::map<ProcessPair, Json> responder_actions;        // kill-mode case actions of the responders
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
  Neighbours neighbours;  // clean-up, startup entries and web watch as this build has them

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
void write_settled_file(const WatchState& state);

// Whether a parent used for an attack in the last 600 seconds starts a command it does not
// normally start.
bool is_unusual_after_attack(const WatchState& state, uint32_t parent_pid,
                             std::string_view parent_name, std::string_view command_line,
                             double now);

}  // namespace brevant
