// The program each handled process was handled for. A pair the engine keeps as paused, ended,
// released or forgotten covers the program its process ran then: a process that replaces its
// program (a Linux exec keeps the id and start) runs a program nothing was decided for yet, which
// is judged and contained as any start.
#include "watch/state/watch_state.h"

namespace brevant {

std::optional<platform::ExecMark> exec_mark_now(const ProcessPair& pair) {
  if (pair.first < kFirstOrdinaryPid) return std::nullopt;
  platform::ImageAndStart image = platform::processes().image_and_start(pair.first);
  if (image.start != pair.second) return std::nullopt;
  return image.exec_mark;
}

void note_handled_program(WatchState& state, const ProcessPair& pair, platform::ExecMark mark) {
  if (mark != 0) state.handled_programs.try_emplace(pair, mark);
}

bool handled_for_other_program(const WatchState& state, const ProcessPair& pair,
                               platform::ExecMark mark) {
  auto found = state.handled_programs.find(pair);
  return found != state.handled_programs.end() && platform::is_other_program(found->second, mark);
}

void forget_handled_program(WatchState& state, const ProcessPair& pair) {
  state.paused_pairs.erase(pair);
  state.released_pairs.erase(pair);
  state.handled_programs.erase(pair);
}

bool released_with_its_program(const WatchState& state, const ProcessPair& program,
                               platform::ExecMark mark) {
  return program.first != 0 && state.released_pairs.contains(program) &&
         !handled_for_other_program(state, program, mark);
}

bool follow_exec(WatchState& state, const ProcessPair& pair, platform::ExecMark seen) {
  // What told of another program may be older than the handling (a start read before an exec
  // that came before the pause): only the system's answer now counts.
  if (!handled_for_other_program(state, pair, seen)) return false;
  std::optional<platform::ExecMark> now = exec_mark_now(pair);
  if (!now || !handled_for_other_program(state, pair, *now)) return false;
  forget_handled_program(state, pair);
  return true;
}

void drop_unhandled_marks(WatchState& state) {
  std::erase_if(state.handled_programs, [&](const auto& entry) {
    const ProcessPair& pair = entry.first;
    return !state.paused_pairs.contains(pair) && !state.released_pairs.contains(pair) &&
           !state.responder_pauses.contains(pair);
  });
}

}  // namespace brevant
