// The run loops' small operations on the watch state: decisions on paused cases, letting every
// paused case go, handing on results, remembering what was reported, and the trusted cases.
#include <algorithm>

#include "base/case_id.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr std::size_t kCommandsLooked = 16;
constexpr std::size_t kResultsTaken = 16;

// The process table, with the loaded paused cases adopted first.
std::vector<ProcessEntry> table_with_adopted_cases(WatchState& state, double now) {
  std::vector<ProcessEntry> rows = list_processes();
  if (!state.paused_loaded.empty()) refresh_paused(state, rows, now);
  return rows;
}

void apply_command(WatchState& state, const Json& command, const std::vector<ProcessEntry>& rows,
                   double now) {
  std::optional<std::string> key = json_text(command, "key");
  std::optional<std::string> action = json_text(command, "action");
  if (!key || !action) return;
  auto entry = std::ranges::find(state.paused, *key, &PausedEntry::key);
  if (entry == state.paused.end()) return;
  if (*action == "release") {
    finish_paused(state, *key, FinishHow::release, rows, now, false);
  } else if (*action == "stop") {
    finish_paused(state, *key, FinishHow::stop, rows, now, false);
  } else if (*action == "hold") {
    entry->held = true;
    save_paused(state);
  }
}

}  // namespace

void run_commands(WatchState& state, const Json& commands, double now) {
  if (!commands.is_array() || !state.act) return;
  std::vector<ProcessEntry> rows = table_with_adopted_cases(state, now);
  const std::size_t looked = std::min(commands.size(), kCommandsLooked);
  for (std::size_t i = 0; i < looked; ++i) apply_command(state, commands[i], rows, now);
}

uint64_t release_all(WatchState& state, double now) {
  std::vector<ProcessEntry> rows = table_with_adopted_cases(state, now);
  // Without a process table nothing can be resumed: the cases stay for a later call.
  if (rows.empty()) return 0;
  std::vector<std::string> keys;
  for (const PausedEntry& entry : state.paused) keys.push_back(entry.key);
  for (const std::string& key : keys)
    finish_paused(state, key, FinishHow::release, rows, now, false);
  return keys.size();
}

std::vector<Json> take_results(WatchState& state) {
  const std::size_t n = std::min(state.action_results.size(), kResultsTaken);
  std::vector<Json> taken(std::make_move_iterator(state.action_results.begin()),
                          std::make_move_iterator(state.action_results.begin() + n));
  state.action_results.erase(state.action_results.begin(), state.action_results.begin() + n);
  return taken;
}

void remember_reported(WatchState& state, const std::vector<Json>& cases, double now) {
  for (const Json& found : cases) {
    std::optional<std::string> key = json_text(found, "key");
    std::optional<std::string> level = json_text(found, "level");
    const Json* score = json_member(found, "score");
    std::optional<int64_t> points = score ? json_i64(*score) : std::nullopt;
    if (key && level && points) state.reported[*key] = ReportedCase{*level, *points, now};
    // A new detection goes into the baseline file, so that a restart does not report it again.
    if (std::optional<std::string> detection = json_text(found, "detection")) {
      state.seen_detections.insert(*detection);
      state.memory_saved_at = 0;
    }
  }
}

void set_trusted_cases(WatchState& state, const Json& value) {
  std::set<std::string> trusted;
  if (value.is_array()) {
    for (const Json& element : value)
      if (element.is_string() && is_case_id(element.get_ref<const std::string&>()))
        trusted.insert(element.get<std::string>());
  }
  state.trusted_cases = std::move(trusted);
}

}  // namespace brevant
