// A process that replaced its program (a Linux exec keeps the id and start) runs a new program
// for the cycle: its tracked record takes the program it runs now, and the pairs handled for the
// old program no longer cover it. Where the cycle's copy of the process table and what it holds
// disagree on the program, the system is asked which one runs now, so that neither an older copy
// nor an older start brings back a program the process has left.
#include <utility>
#include <vector>

#include "platform/image_name.h"
#include "platform/platform.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

// The command line of the program the image tells of; nothing when it cannot be read, or when
// the process replaced its program again while it was read (the line may be the next one's).
std::optional<std::string> command_line_of(uint32_t pid, const ProcessImage& image) {
  std::optional<std::string> line = process_command_line(pid);
  ProcessImage after = process_image_and_start(pid);
  if (after.start != image.start || platform::is_other_program(image.exec_mark, after.exec_mark)) {
    return std::nullopt;
  }
  return line;
}

// Pairs handled for a program that the copy shows replaced, asked about again.
void follow_handled_pairs(CycleContext& cycle) {
  WatchState& state = cycle.state;
  std::vector<std::pair<ProcessPair, platform::ExecMark>> replaced;
  for (const auto& [pair, mark] : state.handled_programs) {
    const ProcessEntry* row = cycle.row(pair.first);
    if (row != nullptr && row->start == pair.second &&
        platform::is_other_program(mark, row->exec_mark)) {
      replaced.emplace_back(pair, row->exec_mark);
    }
  }
  for (const auto& [pair, mark] : replaced) follow_exec(state, pair, mark);
  drop_unhandled_marks(state);
}

}  // namespace

bool took_program_now(CycleContext& cycle, TrackedProgram& program) {
  // A record of unknown program (the system never tells, as on Windows) runs one program for the
  // engine: there is nothing to ask.
  if (program.exec_mark == 0 || program.pid < kFirstOrdinaryPid) return false;
  ProcessImage image = process_image_and_start(program.pid);
  if (image.start != program.start) return false;  // gone: no other program runs there
  WatchState& state = cycle.state;
  ProcessPair pair{program.pid, program.start};
  if (handled_for_other_program(state, pair, image.exec_mark)) forget_handled_program(state, pair);
  if (!platform::is_other_program(program.exec_mark, image.exec_mark)) return false;
  ProcessEntry row{.name = platform::image_name(image.path),
                   .path = image.path,
                   .start = image.start,
                   .pid = program.pid,
                   .parent = program.parent,
                   .exec_mark = image.exec_mark};
  renew_tracked(program, row, command_line_of(program.pid, image), cycle.now);
  return true;
}

void follow_new_programs(CycleContext& cycle) {
  follow_handled_pairs(cycle);
  for (TrackedProgram& program : cycle.state.tracked) {
    const ProcessEntry* row = cycle.row(program.pid);
    if (row == nullptr || row->start != program.start) continue;
    if (platform::is_other_program(program.exec_mark, row->exec_mark)) {
      (void)took_program_now(cycle, program);
    }
  }
}

}  // namespace brevant
