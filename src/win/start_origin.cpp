// Which parent a start is judged with. A program's work often runs in a process that is not the
// program's own: a fork that never runs another program (a shell's `( ... ) &`), or a program
// started by a process that ended at once (`sh -c '...' &`) or by a launcher that only runs what
// it is given (`timeout 60 sh -c '...'`). Judged with the parent the system shows, such work
// would have a shell, the first process or a launcher for a parent; judged as below, it has the
// parent the work really came from, as its own program had. Above that parent, through shells
// and launchers, lies the program the work came from at first (its origin: the web server whose
// request ran a shell that ran another); the start and the watch cycle find it by one walk.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/unicode.h"
#include "platform/image_name.h"
#include "win/win.h"

namespace brevant {
namespace {

// Makers passed over because they were never judged or only launch: at most this many.
constexpr int kMaxPassedOver = 4;
// Forks of forks of one program looked through to the process that runs it: at most this many.
constexpr int kMaxForkSteps = 16;

constexpr std::array<std::string_view, 11> kLaunchers = {"timeout", "flock", "xargs",  "setsid",
                                                         "nohup",   "nice",  "ionice", "stdbuf",
                                                         "taskset", "chrt",  "env"};

// Terminal servers run what their clients hand them, and a client may be any process that can
// reach the server's socket: what runs in one came from whatever started the server, so the walk
// up to the origin goes through them to what started them, where the records tell it (a server an
// earlier request of a web server left keeps that web server for all it runs later).
constexpr std::array<std::string_view, 2> kTerminalServers = {"tmux", "screen"};

// Shells walked through up to the origin: at most this many; the one after them is the origin,
// shell or not.
constexpr int kMaxShellSteps = 4;
// Steps up to the origin in all, launchers and makers known by no name included: at most this
// many.
constexpr int kMaxOriginSteps = 16;
constexpr std::array<std::string_view, 9> kShellNames{
    "sh", "zsh", "ksh", "bash", "dash", "cmd.exe", "pwsh.exe", "conhost.exe", "powershell.exe"};

using Maker = ProcessLineage::Maker;

bool is_terminal_server(std::string_view name) {
  return std::find(kTerminalServers.begin(), kTerminalServers.end(), name) !=
         kTerminalServers.end();
}

// A maker as the system shows it now.
struct Seen {
  bool runs = false;  // the process under its id is the maker
  platform::ImageAndStart image;
};

// The process under the maker's id is the maker when its start is the one a lookup recorded, or,
// where none did, when it started no later than what it made and the lineage saw no later start
// under its id.
Seen look_at(const Maker& maker, uint64_t made_start) {
  Seen seen;
  if (maker.pid < kFirstOrdinaryPid) return seen;
  seen.image = platform::processes().image_and_start(maker.pid);
  if (seen.image.start == 0 || seen.image.path.empty()) return seen;
  seen.runs = maker.process_start != 0
                  ? seen.image.start == maker.process_start
                  : !maker.ended && (made_start == 0 || seen.image.start <= made_start);
  return seen;
}

// The maker of the start itself: the lineage's record, or the parent the system shows (as a
// lookup the lineage kept read it, where one did).
std::optional<Maker> first_maker(const ProcessLineage* lineage, const ProcessStart& start) {
  if (lineage != nullptr) {
    if (std::optional<Maker> maker = lineage->maker_of(start.pid, start.start)) return maker;
  }
  if (start.parent == 0) return std::nullopt;
  if (lineage != nullptr) {
    if (std::optional<Maker> maker = lineage->looked_up_maker(start.parent, start.start))
      return maker;
  }
  return Maker{.pid = start.parent};
}

// The lookup of the pass under way that read the maker: its id, and its start where that is
// known, else one that began no later than what it made.
const StartLookup* looked_up_in(std::span<const StartLookup> this_pass, const Maker& maker,
                                const Seen& seen, uint64_t made_start) {
  uint64_t known = seen.runs ? seen.image.start : maker.process_start;
  for (const StartLookup& lookup : this_pass) {
    if (lookup.pid != maker.pid) continue;
    if (known != 0 ? lookup.start == known : made_start == 0 || lookup.start <= made_start)
      return &lookup;
  }
  return nullptr;
}

// The maker one above: the lineage's record, the parent a lookup of the pass under way read,
// or, for a maker that still runs, its parent now.
std::optional<Maker> maker_above(const ProcessLineage* lineage, const Maker& maker,
                                 const Seen& seen, const StartLookup* looked_up) {
  if (lineage != nullptr) {
    if (std::optional<Maker> above = lineage->maker_of(maker)) return above;
  }
  if (looked_up != nullptr && looked_up->parent != 0 && looked_up->parent != maker.pid)
    return Maker{.pid = looked_up->parent};
  if (!seen.runs) return std::nullopt;
  std::optional<uint32_t> parent = platform::processes().parent_pid(maker.pid);
  if (!parent || *parent == 0 || *parent == maker.pid) return std::nullopt;
  return Maker{.pid = *parent};
}

// A maker as the walk up to the origin sees it: the name of the program it ran when it made
// what is below it (the lineage's, where a lookup read that program; else, for one that runs
// the same program still, its name now), and its start. One the lineage names is not looked at
// unless the walk must go above it by the parent the system shows.
struct OriginStep {
  bool runs = false;
  bool looked_at = false;  // whether `runs` and `parent_now` were read
  bool known = false;      // it runs, or the records tell of it
  std::string name;        // empty: not known
  uint64_t start = 0;
  uint32_t parent_now = 0;
  const StartLookup* looked_up = nullptr;
};

// Reads whether the maker still runs, and its parent now.
void look_at_now(OriginStep& step, const Maker& maker, uint64_t made_start,
                 const LookNow& look_now, std::optional<RunningProcess>& now) {
  step.looked_at = true;
  if (maker.pid >= kFirstOrdinaryPid) now = look_now(maker.pid);
  if (!now) return;
  step.runs = maker.process_start != 0 ? now->start == maker.process_start
                                       : !maker.ended && (made_start == 0 || now->start == 0 ||
                                                          now->start <= made_start);
  if (step.runs) step.parent_now = now->parent;
}

OriginStep origin_step(const Maker& maker, uint64_t made_start, const LookNow& look_now,
                       std::span<const StartLookup> this_pass) {
  OriginStep step;
  bool named_by_records = maker.recorded && maker.process_start != 0 && !maker.name.empty();
  std::optional<RunningProcess> now;
  if (!named_by_records) look_at_now(step, maker, made_start, look_now, now);
  uint64_t known_start = step.runs ? now->start : maker.process_start;
  for (const StartLookup& lookup : this_pass) {
    if (lookup.pid != maker.pid) continue;
    if (known_start != 0 ? lookup.start == known_start
                         : made_start == 0 || lookup.start <= made_start) {
      step.looked_up = &lookup;
    }
  }
  step.known = step.runs || maker.recorded || step.looked_up != nullptr;
  step.start = known_start;
  if (!maker.name.empty()) {
    step.name = maker.name;
  } else if (step.looked_up != nullptr) {
    step.name = step.looked_up->name;
  } else if (step.runs && !maker.program_unjudged) {
    step.name = std::move(now->name);
  }
  return step;
}

// The maker above one: the lineage's record, the parent a lookup of the pass under way read, or,
// for one that runs, its parent now (as the lineage knows it, where a lookup read it); whether
// the records told it.
std::optional<Maker> origin_maker_above(const ProcessLineage* lineage, const Maker& maker,
                                        OriginStep& step, uint64_t made_start,
                                        const LookNow& look_now, bool& by_records) {
  if (lineage != nullptr) {
    if (std::optional<Maker> above = lineage->maker_of(maker)) {
      by_records = true;
      return above;
    }
  }
  uint32_t parent = 0;
  if (step.looked_up != nullptr && step.looked_up->parent != maker.pid) {
    parent = step.looked_up->parent;
    by_records = true;
  } else {
    std::optional<RunningProcess> now;
    if (!step.looked_at) look_at_now(step, maker, made_start, look_now, now);
    if (step.runs) parent = step.parent_now;
  }
  if (parent == 0 || parent == maker.pid) return std::nullopt;
  if (lineage != nullptr) {
    if (std::optional<Maker> above = lineage->looked_up_maker(parent, step.start)) return above;
  }
  return Maker{.pid = parent};
}

}  // namespace

bool is_shell_name(std::string_view name) {
  std::string lower = to_lower(name);
  return std::find(kShellNames.begin(), kShellNames.end(), lower) != kShellNames.end();
}

std::optional<RunningProcess> running_now(uint32_t pid) {
  platform::ImageAndStart image = platform::processes().image_and_start(pid);
  if (image.start == 0 || image.path.empty()) return std::nullopt;
  std::optional<uint32_t> parent = platform::processes().parent_pid(pid);
  return RunningProcess{platform::image_name(decode_lossy(image.path)), image.start,
                        parent.value_or(0)};
}

std::optional<StartOrigin> start_origin(const ProcessLineage* lineage, const ProcessStart& start,
                                        const LookNow& look_now,
                                        std::span<const StartLookup> this_pass) {
  std::optional<Maker> maker = first_maker(lineage, start);
  bool by_records = maker && maker->recorded;
  uint64_t made_start = start.start;
  int shells = 0;
  for (int step = 0; maker; ++step) {
    OriginStep seen = origin_step(*maker, made_start, look_now, this_pass);
    if (!seen.known) return std::nullopt;
    bool named = !seen.name.empty();
    bool shell = named && is_shell_name(seen.name);
    bool terminal = named && is_terminal_server(seen.name);
    // A maker known by no name (it ended, its program never read), a launcher and a terminal
    // server are walked through uncounted; a shell, up to four.
    bool through = !named || is_launcher(seen.name) || terminal ||
                   (shell && shells < kMaxShellSteps);
    // The walk ends at this maker: it is the origin, unless it made the start itself or is known
    // by no name.
    auto ends_here = [&]() -> std::optional<StartOrigin> {
      if (step == 0 || !named) return std::nullopt;
      return StartOrigin{maker->pid, std::move(seen.name), by_records};
    };
    if (!through || step == kMaxOriginSteps) return ends_here();
    if (shell) ++shells;
    uint64_t maker_made = made_start;
    made_start = seen.start;
    bool above_by_records = false;
    std::optional<Maker> above =
        origin_maker_above(lineage, *maker, seen, maker_made, look_now, above_by_records);
    // A terminal server the records do not tell the maker of is the origin itself: the parent
    // the system shows it is the first process, whatever started it.
    if (terminal && !above_by_records) return ends_here();
    by_records = by_records || above_by_records;
    maker = std::move(above);
  }
  return std::nullopt;
}

bool is_launcher(std::string_view name) {
  // Windows names a program by its file, ".exe" and all, in any case (Cygwin's nohup.exe).
  std::string windows_name;
  if (name.size() > 4 && to_lower(name.substr(name.size() - 4)) == ".exe") {
    windows_name = to_lower(name.substr(0, name.size() - 4));
    name = windows_name;
  }
  for (std::string_view launcher : kLaunchers) {
    if (name == launcher) return true;
  }
  return false;
}

JudgedParent judged_parent(const ProcessLineage* lineage, const ProcessStart& start, bool forked,
                           std::span<const StartLookup> this_pass) {
  JudgedParent out{start.parent, start.parent_name, 0, 0};
  // The last maker passed over that still runs: where nothing above it runs or is known (the
  // system's first process made it), it is the parent the work came from, not the system's.
  std::optional<std::pair<uint32_t, std::string>> last_running;
  std::optional<Maker> maker = first_maker(lineage, start);
  uint64_t made_start = start.start;
  // A fork that has not run another program runs the program of the process that made it.
  bool same_program = forked;
  int passed = 0;
  for (int step = 0; maker && step < kMaxForkSteps + kMaxPassedOver; ++step) {
    Seen seen = look_at(*maker, made_start);
    const StartLookup* looked_up = looked_up_in(this_pass, *maker, seen, made_start);
    uint64_t maker_start = seen.runs ? seen.image.start : maker->process_start;
    if (same_program) {
      // The maker ran the program when it made the fork: that program is judged for the fork,
      // with the parent it had when it began. Where the maker is itself such a fork, above it.
      if (maker_start != 0) {
        out.program_pid = maker->pid;
        out.program_start = maker_start;
      }
      same_program = seen.runs && seen.image.exec_pending;
    } else {
      std::string name = seen.runs ? platform::image_name(decode_lossy(seen.image.path)) : "";
      // A maker the poller has not looked up yet has not been judged either: most often it
      // ends the next moment, as a shell that started the work in the background does. One
      // that ended was judged too late for its verdict to hold anything: the same.
      // So was one whose program then was replaced before the lookup read it, and one looked
      // up in the pass under way, which the responders have not seen yet.
      bool never_judged = looked_up != nullptr ||
                          (maker->recorded && (maker->process_start == 0 || !seen.runs ||
                                               maker->program_unjudged));
      bool pass = passed < kMaxPassedOver && (never_judged || (seen.runs && is_launcher(name)));
      if (!pass) {
        if (seen.runs) return {maker->pid, std::move(name), out.program_pid, out.program_start};
        break;
      }
      if (seen.runs) last_running = {maker->pid, std::move(name)};
      ++passed;
    }
    made_start = maker_start;
    maker = maker_above(lineage, *maker, seen, looked_up);
  }
  // One that has ended and began before the lineage watched, or none known: the last maker
  // passed over that still runs, else the system's parent.
  if (last_running) {
    out.pid = last_running->first;
    out.name = std::move(last_running->second);
  }
  return out;
}

}  // namespace brevant
