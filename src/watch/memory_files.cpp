// The watcher's memory files, written every ten minutes: what each program talked to with the
// Defender detections already handed on (kestrane-baseline.json), and what web servers
// normally start (kestrane-habits.json).
#include <algorithm>
#include <cmath>

#include "base/state_files.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr double kMemorySeconds = 600;
constexpr std::size_t kMaxBaselinePrograms = 2000;
constexpr std::size_t kMaxDetectionIds = 500;
constexpr std::size_t kMaxHabitPrograms = 300;

Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Newest first; a time that is not a number counts as the oldest.
double recency(double last) {
  return std::isnan(last) ? -INFINITY : last;
}

}  // namespace

std::string baseline_file_text(const WatchState& state) {
  std::vector<const std::pair<const std::string, BaselineEntry>*> entries;
  entries.reserve(state.baseline.size());
  for (const auto& entry : state.baseline) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return recency(a->second.last) > recency(b->second.last);
  });
  if (entries.size() > kMaxBaselinePrograms) entries.resize(kMaxBaselinePrograms);

  Json file = Json::object();
  for (const auto* entry : entries) {
    const BaselineEntry& program = entry->second;
    file[entry->first] = Json{{"first", finite_or_null(program.first)},
                              {"last", finite_or_null(program.last)},
                              {"remotes", program.remotes}};
  }
  Json ids = Json::array();
  auto first = state.seen_detections.begin();
  if (state.seen_detections.size() > kMaxDetectionIds) {
    std::advance(first, state.seen_detections.size() - kMaxDetectionIds);
  }
  for (auto it = first; it != state.seen_detections.end(); ++it) ids.push_back(*it);
  file["#detections"] = Json{{"first", 0}, {"last", 0}, {"remotes", std::move(ids)}};
  return dump_json(file);
}

std::string habits_file_text(const WatchState& state) {
  Json file = Json::object();
  for (auto& [name, shapes] : habit_entry_json(state.habits, kMaxHabitPrograms)) {
    file[name] = std::move(shapes);
  }
  return dump_json(file);
}

void write_memory_files(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (cycle.now - state.memory_saved_at < kMemorySeconds) return;
  state.memory_saved_at = cycle.now;
  if (!state.state_folder) return;
  // A failed write waits for the next one, ten minutes on.
  store_state_file(state, join_path(*state.state_folder, "kestrane-baseline.json"),
                   baseline_file_text(state));
  store_state_file(state, join_path(*state.state_folder, "kestrane-habits.json"),
                   habits_file_text(state));
}

}  // namespace brevant
