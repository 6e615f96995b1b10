// One watch step: the machine facts brought up to date (only the process list when a responder
// woke the loop soon after a full refresh), the queued starts handed to one watch cycle under
// the watch-state lock (the state files it changed written after), and the startup entries that
// start each program case added outside it.
#include <utility>

#include "base/clock.h"
#include "platform/platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr std::chrono::seconds kLightRefreshWindow{5};
constexpr std::size_t kPersistenceCacheCap = 2000;

bool light_refresh_due(const WatchSession& session, std::chrono::steady_clock::time_point now) {
  if (!session.woken || !session.last_full_refresh) return false;
  // A clock that reads earlier than the last full refresh counts as inside the window.
  return now < *session.last_full_refresh + kLightRefreshWindow;
}

void refresh(WatchSession& session) {
  auto now = platform::clock().monotonic_now();
  if (light_refresh_due(session, now)) {
    std::vector<ProcessEntry> table = list_processes();
    auto snapshot = session.snapshot->lock();
    if (!snapshot.poisoned()) snapshot->processes = std::move(table);
    return;
  }
  collect_windows_facts(*session.snapshot);
  session.last_full_refresh = platform::clock().monotonic_now();
}

StartQueue take_starts(WatchSession& session) {
  auto starts = session.starts->lock();
  if (starts.poisoned()) return {};
  return std::exchange(*starts, {});
}

// The state files the cycle changes are written after it lets the lock go, so the responders
// need not wait for the disk.
std::vector<Json> run_cycle(WatchSession& session, const StartQueue& starts) {
  return hold_then_write_files(*session.state, std::vector<Json>{}, [&](WatchState& state) {
    return watch_cycle(state, unix_now(), starts);
  });
}

bool wants_persistence(const Json& finding) {
  if (!finding.is_object() || !finding.contains("chain") || finding.contains("persistence")) {
    return false;
  }
  const Json* path = json_member(finding, "path");
  return path != nullptr && path->is_string() && !path->get_ref<const std::string&>().empty();
}

}  // namespace

void add_persistence(WatchSession& session, std::vector<Json>& cases) {
  for (Json& finding : cases) {
    if (!wants_persistence(finding)) continue;
    const std::string path = finding["path"].get<std::string>();
    if (session.persistence_cache.size() > kPersistenceCacheCap) session.persistence_cache.clear();
    auto cached = session.persistence_cache.find(path);
    if (cached == session.persistence_cache.end()) {
      std::vector<Json> items;
      for (const PersistenceItem& item : find_persistence(path)) items.push_back(item.to_json());
      cached = session.persistence_cache.emplace(path, std::move(items)).first;
    }
    if (!cached->second.empty()) finding["persistence"] = cached->second;
  }
}

std::vector<Json> watch_step(WatchSession& session) {
  refresh(session);
  session.woken = false;
  std::vector<Json> cases = run_cycle(session, take_starts(session));
  add_persistence(session, cases);
  return cases;
}

}  // namespace brevant
