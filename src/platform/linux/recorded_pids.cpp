#include "platform/linux/recorded_pids.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/linux/proc_files.h"
#include "platform/linux/whole_file.h"

namespace brevant::platform::linux_backend {
namespace {

bool holds(const std::vector<uint32_t>& sorted, uint32_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

void insert_sorted(std::vector<uint32_t>& sorted, uint32_t pid) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), pid);
  if (at == sorted.end() || *at != pid) sorted.insert(at, pid);
}

void erase_sorted(std::vector<uint32_t>& sorted, uint32_t pid) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), pid);
  if (at != sorted.end() && *at == pid) sorted.erase(at);
}

}  // namespace

EndSeen end_seen(const std::string& folder, uint32_t pid) {
  std::optional<std::string> line =
      read_whole_file(folder + "/" + std::to_string(pid) + "/stat", kStatLimit);
  std::optional<ProcStat> stat;
  if (line) stat = parse_proc_stat(*line);
  if (!stat) return EndSeen::gone;
  // An ended main thread is counted among the threads until the last of the others ends.
  if (stat->main_thread_ended && stat->threads <= 1) return EndSeen::ended_alone;
  return EndSeen::runs_on;
}

RecordedPids::RecordedPids(std::function<EndSeen(uint32_t)> look)
    : look_(look ? std::move(look) : [](uint32_t pid) { return end_seen("/proc", pid); }) {}

void RecordedPids::add(uint32_t pid) {
  insert_sorted(pids_, pid);
  erase_sorted(ended_showing_, pid);
}

void RecordedPids::ended(uint32_t pid) {
  if (!holds(pids_, pid)) return;
  switch (look_(pid)) {
    case EndSeen::gone:
      erase_sorted(pids_, pid);
      break;
    case EndSeen::ended_alone:
      erase_sorted(pids_, pid);
      if (ended_showing_.size() < kMaxEndedShowing) insert_sorted(ended_showing_, pid);
      break;
    case EndSeen::runs_on:
      // Left for the next listing to drop once it is gone.
      break;
  }
}

bool RecordedPids::ended_showing(uint32_t pid) const {
  return holds(ended_showing_, pid);
}

void RecordedPids::apply(std::span<const TaskEvent> changes) {
  if (!follows_) return;
  // Each processor's records come in their order, but one processor's after another's: a
  // process made on one and ended on another may be read ended first. Its end is looked at
  // in /proc, which tells how it stands after everything read, so ends go last.
  for (const TaskEvent& change : changes) {
    if (change.kind != TaskEvent::Kind::ended) add(change.pid);
  }
  for (const TaskEvent& change : changes) {
    if (change.kind == TaskEvent::Kind::ended) ended(change.pid);
  }
}

bool RecordedPids::take_listing(std::span<const uint32_t> listed, std::span<const TaskEvent> before,
                                std::span<const TaskEvent> after, bool after_whole) {
  apply(before);
  bool matched = true;
  std::vector<uint32_t> kept;
  kept.reserve(listed.size());
  for (uint32_t pid : listed) {
    if (ended_showing(pid)) continue;
    kept.push_back(pid);
    if (!follows_ || !matched || holds(pids_, pid)) continue;
    // Made while the folder was read: its record came after.
    matched = std::any_of(after.begin(), after.end(), [pid](const TaskEvent& change) {
      return change.pid == pid && change.kind != TaskEvent::Kind::ended;
    });
  }
  pids_ = std::move(kept);
  // What the parents have collected since leaves the list of those still showing.
  std::erase_if(ended_showing_, [&](uint32_t pid) {
    return !std::binary_search(listed.begin(), listed.end(), pid);
  });
  follows_ = true;
  apply(after);
  follows_ = after_whole;
  return matched;
}

}  // namespace brevant::platform::linux_backend
