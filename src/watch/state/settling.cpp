// Holding programs that are hostile by score alone while a fresh installation learns the machine.
#include "base/state_files.h"
#include "learn/learn.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr std::string_view kHostileByScore = "it reached the hostile level";
constexpr std::size_t kSettledHeldLimit = 2000;

}  // namespace

bool hold_while_settling(WatchState& state, std::string_view key, std::string_view reason,
                         double now) {
  if (!reason.starts_with(kHostileByScore)) return false;  // rule-based reasons are never held
  std::string case_key(key);
  if (state.confirmed_cases.contains(case_key)) return false;
  if (now >= state.learning_until) {
    // After the learning period only the programs first met during it stay held.
    if (!state.settled_held.contains(case_key)) return false;
    state.hold_reasons[case_key] = "here first";
    return true;
  }
  if (state.settled_held.size() < kSettledHeldLimit && state.settled_held.insert(case_key).second) {
    write_settled_file(state);
  }
  state.hold_reasons[case_key] = "learning";
  return true;
}

void write_settled_file(WatchState& state) {
  if (!state.state_folder) return;
  // A failed write is carried by the next one, which writes the whole set.
  store_state_file(state, join_path(*state.state_folder, kSettledFile),
                   dump_json(settled_file_json(state.learning_until, state.settled_held)));
}

}  // namespace brevant
