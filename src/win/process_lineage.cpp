// The lineage of recent starts: under which process each one began, so that what a program
// started stays its own after its makers are gone and the start was moved under another parent.
// Bounded by the number of starts kept; nothing is done while no process starts.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "win/win.h"

namespace brevant {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

}  // namespace

LineageView::LineageView(std::vector<Start> starts) : starts_(std::move(starts)) {
  // Records of several processors come in one processor after another: their times order them.
  std::stable_sort(starts_.begin(), starts_.end(),
                   [](const Start& a, const Start& b) { return a.time < b.time; });
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    by_parent_[starts_[i].parent].push_back(i);
    times_of_[starts_[i].pid].push_back(starts_[i].time);
  }
}

std::optional<uint64_t> LineageView::next_start(uint32_t pid, uint64_t time) const {
  auto found = times_of_.find(pid);
  if (found == times_of_.end()) return std::nullopt;
  auto later = std::upper_bound(found->second.begin(), found->second.end(), time);
  if (later == found->second.end()) return std::nullopt;
  return *later;
}

std::vector<uint32_t> LineageView::started_under(uint32_t pid,
                                                 const std::function<bool(uint32_t)>& listed,
                                                 std::size_t limit) const {
  // A process is one pid over a stretch of time: from its start to the next start given its id.
  struct Holder {
    uint32_t pid;
    uint64_t from, until;
  };
  auto own = times_of_.find(pid);
  uint64_t from = own == times_of_.end() ? 0 : own->second.back();
  std::vector<Holder> to_expand{{pid, from, kNever}};
  std::vector<std::size_t> found;        // indexes of the starts taken
  std::unordered_set<std::size_t> seen;  // starts already met, whatever the path to them
  while (!to_expand.empty() && found.size() < limit) {
    Holder holder = to_expand.back();
    to_expand.pop_back();
    auto children = by_parent_.find(holder.pid);
    if (children == by_parent_.end()) continue;
    for (std::size_t index : children->second) {
      const Start& child = starts_[index];
      if (child.time < holder.from || child.time >= holder.until) continue;
      if (!seen.insert(index).second) continue;
      std::optional<uint64_t> next = next_start(child.pid, child.time);
      if (!next && listed(child.pid)) {
        found.push_back(index);
        if (found.size() >= limit) break;
      } else {
        // Gone, or its id went to a later start: what began under it while it ran is its own.
        to_expand.push_back({child.pid, child.time, next.value_or(kNever)});
      }
    }
  }
  std::sort(found.begin(), found.end());  // indexes follow the time order
  std::vector<uint32_t> pids;
  for (std::size_t index : found) {
    if (std::find(pids.begin(), pids.end(), starts_[index].pid) == pids.end())
      pids.push_back(starts_[index].pid);
  }
  return pids;
}

void ProcessLineage::keep(const Noted& noted) {
  noted_.push_back(noted);
  last_time_ = std::max(last_time_, noted.start.time);
  while (noted_.size() > kMaxStarts) noted_.pop_front();
}

void ProcessLineage::note_forks(const std::vector<platform::ProcessFork>& forks) {
  if (forks.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const platform::ProcessFork& fork : forks) {
    keep({{fork.pid, fork.parent, fork.time}, 0});
  }
}

bool ProcessLineage::take_recorded_forks() {
  std::optional<std::vector<platform::ProcessFork>> forks = platform::processes().take_forks();
  if (forks) note_forks(*forks);
  return forks.has_value();
}

void ProcessLineage::note_lookup(uint32_t pid, uint32_t parent, uint64_t start) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = noted_.rbegin(); it != noted_.rend(); ++it) {
    if (it->start.pid != pid) continue;
    if (start != 0 && it->process_start == start) return;
    break;
  }
  keep({{pid, parent, last_time_ + 1}, start});
}

LineageView ProcessLineage::view() const {
  std::vector<LineageView::Start> starts;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    starts.reserve(noted_.size());
    for (const Noted& noted : noted_) starts.push_back(noted.start);
  }
  return LineageView(std::move(starts));
}

}  // namespace brevant
