/*
 * Flags a command whose shape is missing from its parent's habits while that parent pid still
 * counts as just attacked.
 */
#include "base/unicode.h"
#include "watch/state/watch_state.h"

namespace brevant {

// A parent with no recorded shapes makes any command unusual until `until`, exclusive.
bool is_unusual_after_attack(const WatchState& state, uint32_t parent_pid,
                             std::string_view parent_name, std::string_view command_line,
                             double now) {
  if (!state.siege_check) return false;
  auto attacked = state.attacking.find(parent_pid);
  double until = attacked == state.attacking.end() ? 0 : attacked->second;
  if (now >= until) return false;
  auto habit = state.habits.find(to_lower(parent_name));
  if (habit == state.habits.end() || habit->second.empty()) return true;
  return !habit->second.contains(command_shape(command_line));
}

}  // namespace brevant
