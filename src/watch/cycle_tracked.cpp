// The tracked list: which programs are judged in this cycle, the programs the process list
// brings in (started by a server, an everyday, mail or archive program), and the programs that
// have been gone long enough to forget.
#include <algorithm>

#include "base/unicode.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr double kOutOfSightSeconds = 30;

// Both names must already be lower case, because they are compared exactly. A row that fails one
// test goes on to the next.
bool picked_by_parent(const CycleContext& cycle, const ProcessEntry& p, std::string_view name,
                      std::string_view parent) {
  if (is_script_or_download_tool(name)) {
    if (is_everyday_program(parent) || remote_session_host(parent) ||
        WEB_SERVER_PREFIXES.starts(parent)) {
      return true;
    }
    // A cmd.exe or rundll32.exe under explorer.exe is not picked here, but the tests below can
    // still take it.
    if (parent == "explorer.exe" && name != "cmd.exe" && name != "rundll32.exe") return true;
  }
  if (name == "cmstp.exe" && is_script_or_download_tool(parent)) return true;
  if (RECON_TOOLS.contains(name)) return true;
  return MAIL_AND_ARCHIVE_PROGRAMS.contains(parent) && in_writable_folder(p.path, cycle.system);
}

}  // namespace

void choose_programs_to_judge(CycleContext& cycle) {
  cycle.judge_set.clear();
  for (TrackedProgram& program : cycle.state.tracked) {
    if (cycle.runs(program.pid, program.start)) program.last_seen = cycle.now;
    // A program gone from the table stays in the set for 30 seconds: last seen at 100, it is in at
    // 130 and out at 131. A record with no command line waits, while an empty one counts as
    // present.
    if (cycle.now - program.last_seen <= kOutOfSightSeconds && program.cmdline) {
      cycle.judge_set.insert({program.pid, program.start});
    }
  }
}

// Adds to the set that choose_programs_to_judge clears, so it must run after it.
void pick_from_process_list(CycleContext& cycle) {
  WatchState& state = cycle.state;
  for (const ProcessEntry& p : cycle.processes) {
    const ProcessEntry* parent = cycle.row(p.parent);
    if (parent == nullptr || !is_child_of(p.start, parent->start)) continue;
    std::string parent_name = to_lower(parent->name);
    if (parent_name.empty() || (state.own_pid != 0 && p.parent == state.own_pid)) continue;
    if (!picked_by_parent(cycle, p, to_lower(p.name), parent_name)) continue;
    cycle.judge_set.insert({p.pid, p.start});
    // The pair is already in this cycle's set, though its record is passed no command line.
    note_tracked(state, p, parent->name, std::nullopt, cycle.now);
  }
}

// Needs the filled judge_set, since a record in it is kept whatever its age.
void keep_tracked_list(CycleContext& cycle) {
  std::erase_if(cycle.state.tracked, [&](const TrackedProgram& program) {
    return !cycle.judge_set.contains({program.pid, program.start}) &&
           cycle.row(program.pid) == nullptr && cycle.now - program.last_seen > kOutOfSightSeconds;
  });
}

}  // namespace brevant
