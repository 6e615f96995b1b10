// The process starts the responders queued since the last step: those worth following become
// tracked programs with the command line they started with.
#include "base/unicode.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

bool worth_tracking(const CycleContext& cycle, const ProcessStart& start) {
  std::string name = to_lower(start.name);
  std::string parent = to_lower(start.parent_name);
  if (is_script_or_download_tool(name) || RECON_TOOLS.contains(name)) return true;
  if (name == "cmstp.exe") return is_script_or_download_tool(parent);
  return MAIL_AND_ARCHIVE_PROGRAMS.contains(parent) && in_writable_folder(start.path, cycle.system);
}

}  // namespace

void take_process_starts(CycleContext& cycle, const std::deque<ProcessStart>& starts) {
  WatchState& state = cycle.state;
  for (const ProcessStart& start : starts) {
    if (state.own_pid != 0 && start.parent == state.own_pid) continue;
    if (!worth_tracking(cycle, start)) continue;
    note_tracked(state, start, start.parent_name, start.command_line, cycle.now);
  }
}

}  // namespace brevant
