// Machine facts: external programs and PowerShell, the process table with its per-process
// queries, the poller that reports every new process, the TCP connection tables and the machine
// snapshot, the store of slow facts (signatures, DNS cache, Defender, Security log) and the
// search for what starts a program again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/poison_lock.h"
#include "base/process_flags.h"
#include "platform/platform.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// External programs

// At most this many bytes of a program's standard output are kept.
inline constexpr std::size_t kProgramOutputCap = 2097152;

// Runs a program hidden (words[0] the program, the rest its arguments) with an empty standard
// input and standard error discarded. The trimmed standard output (decoded as UTF-8, invalid
// sequences replaced) when it exited with code 0 within `limit_seconds`; nothing when it could
// not start, failed or was ended at its limit. Blocks the calling thread meanwhile.
std::optional<std::string> run_with_timeout(const std::vector<std::string>& words,
                                            uint32_t limit_seconds);

// The reader thread's body: the first kProgramOutputCap bytes of the pipe. It reads on to the
// end of the pipe and discards the rest, so a program that writes more is not cut off.
std::string read_child_output(platform::OutputPipe& pipe);

// Runs a PowerShell query script (ending in ConvertTo-Json -Compress) and gives the values it
// printed: an array's elements, a lone object, and nothing for anything else or no answer.
std::vector<Json> run_powershell(std::string_view script, uint32_t limit_seconds);

// What a query script printed, read as run_powershell reads it: byte-order marks skipped, an
// array's elements, a lone object, nothing for anything else.
std::vector<Json> powershell_values(std::string_view output);

// Runs a PowerShell action script: true when it exited with code 0 within 30 seconds.
bool run_powershell_checked(std::string_view script);

// The text with every character that PowerShell reads as a single quote written twice, for use
// between two apostrophes.
std::string powershell_quote(std::string_view text);

// The Windows folder, lower-cased, ending in exactly one backslash.
std::string windows_dir();

// ---------------------------------------------------------------------------------------------
// The process table

// Ids below this are the idle and system processes: listed, never opened.
inline constexpr uint32_t kFirstOrdinaryPid = 5;

struct ProcessEntry {
  std::string name;    // the executable's file name
  std::string path;    // full image path; empty when unreadable
  uint64_t start = 0;  // FILETIME count of the creation; 0 when unreadable
  uint32_t pid = 0;
  uint32_t parent = 0;  // as recorded at creation: that process may be gone, its id reused
  platform::ExecMark exec_mark = 0;  // the program it runs (see platform::ExecMark)

  bool operator==(const ProcessEntry&) const = default;
};

// One new process as the poller reports it.
struct ProcessStart {
  std::string name;    // the part of `path` after its last "\" or "/"
  std::string path;    // full image path; never empty
  uint64_t start = 0;  // FILETIME count; 0 when unreadable
  uint32_t pid = 0;
  uint32_t parent = 0;       // 0 when unreadable
  std::string command_line;  // at most 4096 characters; may be empty
  std::string parent_name;   // empty when the parent id is below 5 or its path is unreadable
  platform::ExecMark exec_mark = 0;  // the program it runs (see platform::ExecMark)
  // A fork that has not run a program of its own runs the program of the process that made it:
  // that process (its id and start), judged for it; 0 for a start that runs its own.
  uint32_t program_pid = 0;
  uint64_t program_start = 0;
  bool forked = false;  // looked up while it still ran the program of the process that made it
  // For a start the responders judge: the program its work came from, above the shells and
  // launchers that carried it (`start_origin`); empty where there is none.
  std::string origin{};
  uint32_t origin_pid = 0;
  bool origin_by_records = false;  // see StartOrigin

  bool operator==(const ProcessStart&) const = default;
};

struct ProcessImage {
  std::string path;                  // empty when unreadable
  uint64_t start = 0;                // 0 when unreadable
  platform::ExecMark exec_mark = 0;  // the program it runs (see platform::ExecMark)
};

// The current process table, sorted by pid; empty when the system's list cannot be taken. A
// process-wide cache keeps the path and start of every process already asked about, so only
// new or changed processes (another name or parent, another program run under the same id) are
// opened.
std::vector<ProcessEntry> list_processes();

ProcessImage process_image_and_start(uint32_t pid);

// The running process ids, ascending and without repeats; empty on failure.
std::vector<uint32_t> snapshot_pids();

// Everything known about a process that just appeared; nothing when its image path cannot be
// read. Waits up to 2 ms for a command line that is not there yet, and never past `wait_until`
// (a caller that looks at many processes at once bounds its waiting in all). A process that
// still runs the program of the process that made it has no command line of its own yet, unless
// `as_fork` takes it as that program (`forked`), with the program's command line.
std::optional<ProcessStart> lookup_new_process(
    uint32_t pid,
    std::chrono::steady_clock::time_point wait_until = std::chrono::steady_clock::time_point::max(),
    bool as_fork = false);

// The first 4096 characters of a process's command line; an empty text when it has none,
// nothing when it cannot be read.
std::optional<std::string> process_command_line(uint32_t pid);

// ---------------------------------------------------------------------------------------------
// The process-start poller

class ProcessLineage;

inline constexpr std::chrono::milliseconds kPollPeriod{4};
// Where the system wakes the poller for a program started, passes still come at most this often:
// a storm of programs started costs no more passes than this.
inline constexpr std::chrono::milliseconds kMinPassGap{1};
// New ids looked at in one pass; the rest stay new and wait, lowest first, for the next passes.
inline constexpr std::size_t kNewIdsPerPass = 64;
// The most one pass waits, in all, for processes their parents are still setting up (no command
// line yet, or still in the parent's program): a crowd of such starts holds no later start up.
// What was not ready is looked at again in the next passes.
inline constexpr std::chrono::milliseconds kWaitPerPass{3};
// Processes not ready yet looked at again in one pass, in turns when more wait: with the new ids,
// the bound of one pass's lookups, so a crowd holds no later start up for long.
inline constexpr std::size_t kRetriesPerPass = 64;
// A process not ready after this many retries is sent without a command line, or dropped when
// its image path never became readable.
inline constexpr uint32_t kMaxRetries = 5;
// Passes a new process may still run the program of the parent that made it (forked, its own
// program not executed yet) before it is sent as that program, judged as its maker's: about a
// fifth of a second, so that work a program put in a fork of itself is contained with the
// program soon after it began. Most forks run their own program well before; one that does so
// later is sent again then. Waiting costs no retry.
inline constexpr uint32_t kMaxForkedPasses = 50;

// A start the poller looked up: the maker's start the lineage is told of.
struct StartLookup {
  uint32_t pid;
  uint32_t parent;  // as the system showed it
  uint64_t start;
  uint64_t at;      // just after the lookup read the program judged, on the records' clock
  std::string name{};  // the program it read
};

// Compares the running process ids with those of the pass before and sends a ProcessStart for
// each new process, and for each listed process that the system says began anew (Linux: it
// executed another program, or its id went to a new process between two passes). A process not
// yet set up (no command line, or no readable image) is looked up again in the following
// passes; one that still runs its parent's program is only watched, cheaply, until it runs its
// own.
class ProcessStartPoller {
 public:
  // Reads the own process id and takes the first enumeration: processes running now are never
  // reported. With a lineage, every pass notes there under which process each start began.
  explicit ProcessStartPoller(std::shared_ptr<ProcessLineage> lineage = nullptr);

  // One pass. False when the job channel has no receiver left.
  bool pass(Sender<ProcessStart>& jobs);

  // Passes every kPollPeriod, sooner (kMinPassGap apart at most) where the system tells of a
  // program started, until `stop` is set or the job channel has no receiver left.
  void run(Sender<ProcessStart>& jobs, const std::atomic<bool>& stop);

 private:
  struct Pending {
    uint32_t tries = 0;          // lookups that found it not ready
    uint32_t forked_passes = 0;  // passes that found it still running its parent's program
    bool awaits_line = false;    // found running a program of its own, with no command line
  };
  // Adds to the new ids those the system says began anew though listed before (a process that
  // replaced its program, an id given to a new process between two lists), when `current`
  // still lists them; they are looked at afresh.
  void take_restarted(const std::vector<uint32_t>& current);
  // Adds to the new ids those left over from earlier passes that still run, then keeps the
  // lowest kNewIdsPerPass for this pass and the rest for the next.
  void take_waiting(const std::vector<uint32_t>& current);
  // Forgets the pending processes no longer listed and takes at most kRetriesPerPass of the
  // rest to look at again, continuing after the last one a pass took.
  void take_retries();
  // Looks at one new or pending id: sends it, keeps it pending, or drops it. A lookup waits for
  // a process not set up yet no later than `wait_until`. False when the job channel has no
  // receiver left.
  bool settle(uint32_t pid, std::chrono::steady_clock::time_point wait_until,
              Sender<ProcessStart>& jobs);
  // Gives a start that is ready to send the parent it is judged with, and keeps it to be noted
  // in the lineage as looked up.
  void judge_with_its_parent(ProcessStart& found);
  // Gives a start the responders judge the origin of its work.
  void find_origin(ProcessStart& found) const;
  // Notes in the lineage the starts this pass looked up.
  void note_lookups();
  // Notes in the lineage the processes the system recorded as made since the last pass, and
  // what the listing `current` (taken after `mark`) shows has ended or appeared since the last.
  void keep_lineage(uint64_t mark, const std::vector<uint32_t>& current);

  std::shared_ptr<ProcessLineage> lineage_;
  uint32_t own_pid_;
  std::vector<uint32_t> previous_;             // ascending
  std::vector<uint32_t> waiting_;              // new ids not looked at yet, ascending
  uint32_t retry_after_ = 0;                   // the last pending id a pass looked at again
  std::map<uint32_t, Pending> pending_;        // id -> what the lookups so far found
  std::vector<uint32_t> new_ids_, retry_ids_;  // kept between passes for their capacity
  std::vector<uint32_t> ended_ids_, appeared_ids_;  // the same, for the lineage
  std::vector<StartLookup> lookups_;  // this pass's, for the lineage once it ends
};

// The body of the thread "brevant-starts".
void poll_process_starts(Sender<ProcessStart> jobs, const std::atomic<bool>& stop = stop_requested,
                         std::shared_ptr<ProcessLineage> lineage = nullptr);

// The parent a start is judged with, and the process whose program it runs.
struct JudgedParent {
  uint32_t pid = 0;
  std::string name;
  uint32_t program_pid = 0;  // see ProcessStart
  uint64_t program_start = 0;
};

// A program that only runs the program it is given and waits for it (timeout, nohup, env, ...).
bool is_launcher(std::string_view name);

// The parent the start (as looked up, with the parent the system shows) is judged with. A fork
// that has not run a program of its own (`forked`) is judged as the program its maker ran, with
// the parent that program had when it began. Passed over, up to four: a maker whose program was
// not judged, or was judged too late to hold anything (the poller has not looked it up yet, or
// it has ended), and a launcher that still runs. The makers come from the lineage where it has
// them, then from the lookups of the pass under way (`this_pass`: not judged yet, and not in the
// lineage yet), else from the parents the system shows (there only launchers are passed over).
// Where nothing above the makers passed over runs, the last of them that still runs is the parent.
JudgedParent judged_parent(const ProcessLineage* lineage, const ProcessStart& start, bool forked,
                           std::span<const StartLookup> this_pass = {});

// A shell the walk up to a program's origin goes through (sh, bash, cmd.exe, powershell.exe, ...).
bool is_shell_name(std::string_view name);

// A process as it runs now, as a walk up from a start sees it.
struct RunningProcess {
  std::string name;
  uint64_t start = 0;
  uint32_t parent = 0;  // 0 when unreadable
};
// How a process under an id looks now: nothing where none runs or it cannot be read.
using LookNow = std::function<std::optional<RunningProcess>(uint32_t pid)>;
// The system's process under the id, as it is now.
std::optional<RunningProcess> running_now(uint32_t pid);

// The program a start's work came from, above the shells and launchers that carried it.
struct StartOrigin {
  uint32_t pid = 0;
  std::string name;
  // The records of the starts (the lineage, or the lookups of the pass under way) told at least
  // one step of the way: the parents the system shows now may no longer lead there.
  bool by_records = false;
};

// The origin of the start (its process, start and parent as the system showed it): up from its
// maker through at most four shells, the makers as the lineage recorded them (ended ones by the
// name a lookup read for the program they ran then) and else as they run now (`look_now`);
// launchers, ended makers whose program no lookup read, and terminal servers (tmux, screen) whose
// maker the records tell, are walked through without being counted; at most sixteen steps in all.
// The first maker that is none of these (or the one after four shells) is the origin. Nothing
// when the start's maker is none of these itself, or when the walk reaches a maker nothing is
// known of. `this_pass` as for `judged_parent`.
std::optional<StartOrigin> start_origin(const ProcessLineage* lineage, const ProcessStart& start,
                                        const LookNow& look_now,
                                        std::span<const StartLookup> this_pass = {});

// ---------------------------------------------------------------------------------------------
// The lineage of recent starts

// Which process each start began under, kept after that process has gone and after the start
// was moved under another parent (a daemon forks, leaves its session and forks again: the
// process left runs under the system's first process, its makers gone). The start poller feeds
// it, with the processes made and with what its listings show has ended; the walks down a
// contained program's tree read it in place. Its lock is held only inside each call.
class ProcessLineage {
 public:
  // The most starts kept. A start is forgotten, oldest first, only once neither its process nor
  // anything recorded under it still runs; only when more than this many still run are the
  // oldest of those forgotten too.
  static constexpr std::size_t kMaxStarts = 65536;

  // The start of the process listed under an id now; nothing when none is listed.
  using Listed = std::function<std::optional<uint64_t>(uint32_t pid)>;

  // What the system recorded of processes made.
  void note_forks(const std::vector<platform::ProcessFork>& forks);
  // What the system recorded of programs replaced, with their times: held until the poller's
  // lookups of the same moments are noted (`settle_execs`).
  void note_execs(const std::vector<platform::ProcessExec>& execs);
  // Takes in what the system has recorded of processes made and programs replaced up to now
  // (`Processes::take_forks`, `take_execs`); false where it keeps no record of processes made.
  bool take_recorded_forks();
  // A start the poller looked up, with the parent it had then and its start time, and `at`, when
  // the lookup read the program it judged (on the records' clock; 0 where unknown). Where the
  // system records the processes made, it tells which process a record names; where it keeps no
  // such record (or lost this one), it is the record. One already noted with that start (looked
  // up again after it replaced its program) is not noted twice. The programs replaced before
  // `at` are settled first; the lookups of a pass come in the order they were made. `name` is the
  // program's name as the lookup read it, kept as the name that program had.
  void note_lookup(uint32_t pid, uint32_t parent, uint64_t start, uint64_t at = 0,
                   std::string_view name = {});
  // Settles the programs replaced that are still held: once the poller has noted its lookups,
  // any lookup noted later is later than they are.
  void settle_execs();
  // Taken by the poller just before it lists the running ids, and handed back with what that
  // listing showed: the ids gone since the listing before, and those new in it.
  uint64_t listing_mark() const;
  void note_listing(uint64_t mark, const std::vector<uint32_t>& gone,
                    const std::vector<uint32_t>& appeared);

  // The processes that began under the process `pid` that started at `start` (since its own
  // recorded start), each taken as the nearest one that still runs as the process recorded:
  // `listed` gives the start of the process under an id now, which must agree with the start
  // the lineage knows. One that is gone, or whose id a later start took, gives what began under
  // it while it ran instead, down any depth. At most `limit`, in the order they began.
  std::vector<uint32_t> started_under(uint32_t pid, uint64_t start, const Listed& listed,
                                      std::size_t limit) const;

  // What the lineage knows of the process a start began under.
  struct Maker {
    uint32_t pid = 0;
    bool recorded = false;       // its own start is kept: it began while the lineage watched
    uint64_t process_start = 0;  // its start, once the poller's lookup read it; else 0
    bool ended = false;          // it has ended, or its id went to a later start
    uint64_t made_at = 0;        // when its own start was recorded (when `recorded`)
    // The program it ran when it made the start was replaced by another before any lookup read
    // it: that program was never judged.
    bool program_unjudged = false;
    // The name of that program, as a lookup read it; empty where none did (or it is not known
    // which program that was).
    std::string name{};
  };
  // The maker of the process `pid` that started at `start`; nothing when its start is not kept.
  std::optional<Maker> maker_of(uint32_t pid, uint64_t start) const;
  // The maker of a recorded maker; nothing when it is not recorded or its own maker is not kept.
  std::optional<Maker> maker_of(const Maker& made) const;
  // The process `pid` as the maker of a start at `made_start` whose own making is not kept (no
  // record of it, as on Windows): its newest start, where a lookup read it, it began no later, and
  // it still runs or only the last listing found it gone (a start in that listing was made while
  // it ran; one gone before may have left its id to the maker).
  std::optional<Maker> looked_up_maker(uint32_t pid, uint64_t made_start) const;

  // How many starts are kept now.
  std::size_t size() const;

 private:
  // A program a process ran, named as a lookup read it, and when that program began.
  struct Named {
    uint64_t began = 0;
    std::string name;
  };
  // The most programs named for one start; past it the oldest is forgotten.
  static constexpr std::size_t kMaxNamesPerStart = 4;
  struct Noted {
    uint32_t pid = 0;
    uint32_t parent = 0;        // the process it began under
    uint64_t time = 0;          // orders the starts (the system's record time, or the order noted)
    uint64_t seq = 0;           // the order noted
    uint64_t process_start = 0; // its start time, once a lookup told it; 0 while unknown
    uint64_t ended_by = 0;      // 0 while it may run; else no start recorded after this is its own
    uint64_t program_began = 0; // when the program it runs began: its start, or its last exec
    bool program_looked_at = false;  // a lookup read that program
    bool used = false;
    std::vector<Named> names{};  // the programs it ran that a lookup read, oldest first
  };
  // A stretch of time in which a process ran a program that no lookup read before another
  // replaced it.
  struct Span {
    uint64_t from, until;
  };
  // The most such stretches kept for one start; past it the last one stretches over the rest.
  static constexpr std::size_t kMaxUnjudgedSpans = 8;
  // The most programs replaced held for settling; past it the newest are left out.
  static constexpr std::size_t kMaxHeldExecs = 4096;
  static constexpr uint64_t kRunning = 0;
  using Slot = uint32_t;

  // All with the lock held.
  void keep(uint32_t pid, uint32_t parent, uint64_t time, uint64_t process_start);
  void end_before(uint32_t pid, uint64_t seq);  // ends its starts noted before `seq`
  // Settles the held programs replaced before `until`, in the order they were.
  void settle_execs_before(uint64_t until);
  void settle_exec(const platform::ProcessExec& exec);
  // The start that holds `pid` now for a process that started at `start`; nothing when none.
  std::optional<Slot> own_start(uint32_t pid, uint64_t start) const;
  // The first start of `pid` later than `time`; nothing when none is recorded.
  std::optional<uint64_t> next_start(uint32_t pid, uint64_t time) const;
  // The name of the program the start in `slot` ran at `time` (its program now where unknown);
  // empty where no lookup read that program.
  std::string name_at(Slot slot, std::optional<uint64_t> time) const;
  // What is known of the maker of the start in `slot`.
  Maker maker_of_slot(Slot slot) const;
  // The start `own_slot` as a maker; whether its program was judged is told for a start made at
  // `made_at`, when that is known.
  Maker as_maker(Slot own_slot, std::optional<uint64_t> made_at) const;
  // Forgets the oldest starts of which nothing runs, until a quarter of the room is free again.
  void make_room();

  mutable std::mutex mutex_;
  std::vector<Noted> slots_;
  std::vector<Slot> free_;
  std::unordered_map<uint32_t, std::vector<Slot>> by_parent_;  // parent -> starts, by time
  std::unordered_map<uint32_t, std::vector<Slot>> of_pid_;     // pid -> its starts, by time
  std::unordered_map<Slot, std::vector<Span>> unjudged_;       // start -> programs never read
  std::vector<platform::ProcessExec> held_execs_;              // not settled yet
  std::size_t kept_ = 0;
  uint64_t last_time_ = 0;       // the latest time noted
  uint64_t next_seq_ = 1;
  uint64_t previous_mark_ = 0;   // the mark of the listing before the last one
  std::vector<uint32_t> last_gone_;  // the ids the last listing found gone, in order
};

// ---------------------------------------------------------------------------------------------
// TCP connection tables and the machine snapshot

// The system's TCP states, as its connection tables number them.
inline constexpr uint32_t kTcpClosed = 1;
inline constexpr uint32_t kTcpListen = 2;
inline constexpr uint32_t kTcpSynSent = 3;
inline constexpr uint32_t kTcpSynReceived = 4;
inline constexpr uint32_t kTcpEstablished = 5;
inline constexpr uint32_t kTcpFinWait1 = 6;
inline constexpr uint32_t kTcpFinWait2 = 7;
inline constexpr uint32_t kTcpCloseWait = 8;
inline constexpr uint32_t kTcpClosing = 9;
inline constexpr uint32_t kTcpLastAck = 10;
inline constexpr uint32_t kTcpTimeWait = 11;
inline constexpr uint32_t kTcpDeleteTcb = 12;

// One row of a connection table, addresses in connection-address text.
struct TcpRow {
  std::string remote;
  std::string local;
  uint32_t state = 0;
  uint32_t pid = 0;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;

  bool operator==(const TcpRow&) const = default;
};

// One kept connection.
struct TcpConnection {
  std::string remote;  // connection-address text
  std::string local;
  uint32_t pid = 0;  // the owning process as the table reports it
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  bool inbound = false;  // the owner listens on the local port (in either address family)

  bool operator==(const TcpConnection&) const = default;
};

// The watcher's shared view of the machine; shared behind a PoisonLock, held only to copy or
// replace a list.
struct MachineSnapshot {
  std::vector<ProcessEntry> processes;     // the latest process table, by pid
  std::vector<TcpConnection> connections;  // of the latest full refresh: IPv4 rows, then IPv6
};

// The four bytes at `offset` of a table as dotted decimal; the caller makes sure they are there.
std::string ipv4_text(std::string_view table, std::size_t offset);

// An IPv6 address as the connection list writes it: the canonical text of normalize_ip_text,
// except that an IPv4-mapped address stays "::ffff:" followed by its dotted IPv4 address.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

// Appends the rows of an owner-pid TCP table (IPv4 or IPv6 layout), in the table's order. The
// count is the first word; reading stops at the count or at the first row that does not fit
// in the bytes, whichever comes first.
void append_tcp_rows(std::string_view table, platform::AddressFamily family,
                     std::vector<TcpRow>& rows);

// The rows worth watching, in their order: those opening or open (SYN sent, established, FIN
// wait 1 and 2, close wait, closing, last ACK), each marked inbound when its process has a
// listening row on its local port in either family. Rows of the agent's own process
// (`own_pid`) are left out.
std::vector<TcpConnection> kept_connections(std::vector<TcpRow> rows, uint32_t own_pid);

class FactsStore;

// The full refresh: the process table and both connection tables are read, the slow facts of
// `store` refreshed (which may take minutes), and then both lists of the snapshot replaced in
// one step. The snapshot's lock is held only for that replacement.
void collect_windows_facts(PoisonLock<MachineSnapshot>& snapshot, FactsStore& store);
// The same with the process-wide facts store.
void collect_windows_facts(PoisonLock<MachineSnapshot>& snapshot);

// ---------------------------------------------------------------------------------------------
// Slow machine facts

// The verdict on one program file's signature. status: "signed", "unsigned", "untrusted", or
// empty when the query gave no answer for the path; signer: the certificate's subject.
struct SignatureResult {
  std::string status;
  std::string signer;

  bool operator==(const SignatureResult&) const = default;
};

// One detection of the last Defender query.
struct DefenderDetection {
  std::string id;    // never empty, kept whole
  std::string name;  // "a threat" when the query had none
  bool executed = false;
  bool active = false;
  double at = 0;  // Unix seconds of the first detection; 0 when unknown
  std::string process;
  std::string resource;  // without a scheme prefix such as "file:_"

  bool operator==(const DefenderDetection&) const = default;
};

// One finding of the last Security-log query.
struct SecurityFinding {
  std::string kind;  // kerberoast, dcsync, logon_failures, log_cleared or privileged_group
  std::string account;
  uint64_t count = 0;  // 1 to 100000

  bool operator==(const SecurityFinding&) const = default;
};

inline constexpr std::size_t kSignatureQueueCap = 64;
inline constexpr std::size_t kSignaturesPerQuery = 8;

// What the facts store holds.
struct SlowFacts {
  std::vector<std::string> signature_queue;  // oldest first, at most kSignatureQueueCap
  std::vector<DefenderDetection> defender_detections;
  std::vector<SecurityFinding> security_findings;
  // Every path whose signature was asked for; entries are never removed.
  std::map<std::string, SignatureResult, std::less<>> signature_results;
  // Host names the DNS client cache held for each address at the last useful DNS query.
  std::map<std::string, std::vector<std::string>, std::less<>> dns_names;
  // Remote addresses of the kept connections at the time of the last DNS query.
  std::set<std::string, std::less<>> dns_addresses_seen;
  // Unix seconds of the last run of each query; 0 before the first.
  double last_dns = 0;
  double last_defender = 0;
  double last_security = 0;

  // Queues a path for a signature check unless it has a result already, is queued, or the
  // queue is full; true when it was queued.
  bool queue_signature_check(std::string_view path);
};

// The store of slow facts, behind one lock. The lock is never held while a query runs.
class FactsStore {
 public:
  using Guard = PoisonLock<SlowFacts>::Guard;

  // For readers and the signature queue's writer: hold it briefly, never across a query.
  Guard lock() { return facts_.lock(); }
  std::optional<Guard> try_lock() { return facts_.try_lock(); }

  // Runs the queries that are due (signatures of up to 8 queued paths; DNS when a public
  // remote address is new and 60 s have passed; Defender every 300 s; Security every 60 s)
  // and stores their answers. `remote_addresses`: those of the kept connections of this
  // refresh. Nothing is reported; a failed query stores an empty answer.
  void refresh(const std::vector<std::string>& remote_addresses);

 private:
  PoisonLock<SlowFacts> facts_;
};

// The process-wide store, created empty on first use and never destroyed.
FactsStore& facts_store();

// The queries and the readers of their answers.
std::string signature_script(const std::vector<std::string>& paths);
extern const std::string_view kDnsCacheScript;
extern const std::string_view kDefenderScript;
extern const std::string_view kSecurityLogScript;

// By path; a later element for the same path replaces an earlier one.
std::map<std::string, SignatureResult, std::less<>> read_signature_answer(
    const std::vector<Json>& values);
// Address text -> names, each list without repeats and sorted when it has two or more.
std::map<std::string, std::vector<std::string>, std::less<>> read_dns_answer(
    const std::vector<Json>& values);
std::vector<DefenderDetection> read_defender_answer(const std::vector<Json>& values);
std::vector<SecurityFinding> read_security_answer(const std::vector<Json>& values);

// A detection's resource without its scheme: two or more ASCII letters and a colon at the
// front are removed, then one "_" when it follows.
std::string_view without_scheme_prefix(std::string_view resource);

// ---------------------------------------------------------------------------------------------
// What starts a program again

inline constexpr std::size_t kPersistenceItemsCap = 6;

// One place that starts a program: kind "startup entry" (where: key " : " value name) or
// "scheduled task" (where: task path and name).
struct PersistenceItem {
  std::string kind;   // at most 40 characters
  std::string where;  // at most 200 characters

  // {"kind": ..., "where": ...}
  Json to_json() const;
  bool operator==(const PersistenceItem&) const = default;
};

// One element of the search's answer as an item; nothing unless both "Kind" and "Where" are
// non-empty texts.
std::optional<PersistenceItem> persistence_item(const Json& element);

// The Run values and scheduled tasks whose command contains the path, at most
// kPersistenceItemsCap, in the order found. Empty for a path of 3 bytes or fewer (nothing is
// run) and when the search fails. Runs one PowerShell query of up to 60 seconds.
std::vector<PersistenceItem> find_persistence(std::string_view path);

}  // namespace brevant
