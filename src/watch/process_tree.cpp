// The tree of a program that is contained: every process that started under it, whether it runs
// under it now or was moved under another parent since (a daemon leaves its makers behind), and
// what started under it while the tree was being paused or ended.
#include <algorithm>
#include <deque>
#include <set>

#include "platform/image_name.h"
#include "platform/platform.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

// Listings of a tree after it was acted on: each takes what started during the one before, so
// only a program that keeps starting more needs a second; the tree's bound ends it in any case.
constexpr int kMaxRelistings = 4;

}  // namespace

ProcessFamily::ProcessFamily(const std::vector<ProcessEntry>& table, ProcessLineage* lineage)
    : table_(table) {
  index_.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    index_.try_emplace(table[i].pid, i);
    by_parent_[table[i].parent].push_back(i);
  }
  if (lineage == nullptr) return;
  lineage->take_recorded_forks();
  lineage_ = lineage;
}

std::vector<ProcessEntry> ProcessFamily::children(const ProcessEntry& row) const {
  std::vector<ProcessEntry> found;
  if (auto under = by_parent_.find(row.pid); under != by_parent_.end()) {
    for (std::size_t i : under->second) {
      const ProcessEntry& child = table_[i];
      if (child.pid != row.pid && is_child_of(child.start, row.start)) found.push_back(child);
    }
  }
  if (lineage_ == nullptr) return found;
  auto listed = [this](uint32_t pid) -> std::optional<uint64_t> {
    auto at = index_.find(pid);
    if (at == index_.end()) return std::nullopt;
    return table_[at->second].start;
  };
  for (uint32_t pid : lineage_->started_under(row.pid, row.start, listed, kMaxTree)) {
    const ProcessEntry& child = table_[index_.at(pid)];
    if (child.parent == row.pid || child.pid == row.pid) continue;  // found above
    if (is_child_of(child.start, row.start)) found.push_back(child);
  }
  return found;
}

std::vector<ProcessEntry> process_tree(const WatchState& state,
                                       const std::vector<ProcessEntry>& table,
                                       const ProcessEntry& program) {
  return process_tree(state, ProcessFamily(table, state.lineage.get()), program);
}

std::vector<ProcessEntry> process_tree(const WatchState& state, const ProcessFamily& family,
                                       const ProcessEntry& program) {
  std::vector<ProcessEntry> tree;
  std::set<uint32_t> queued{program.pid};
  std::deque<ProcessEntry> queue{program};
  while (!queue.empty()) {
    ProcessEntry row = std::move(queue.front());
    queue.pop_front();
    if (tree.size() >= kMaxTree) break;
    if (is_protected_program(row.name, row.path, row.pid, state.own_ancestry)) continue;
    for (ProcessEntry& child : family.children(row)) {
      if (queued.insert(child.pid).second) queue.push_back(std::move(child));
    }
    tree.push_back(std::move(row));
  }
  return tree;
}

namespace {

// What started under the members and is not one of them, from the lineage alone, where the
// system records the processes made: each such process has its record by the time its maker is
// suspended or ended, so no listing of the whole table is needed. Nothing where it keeps none.
std::optional<std::vector<ProcessEntry>> started_by_lineage(
    const WatchState& state, const std::vector<ProcessEntry>& members) {
  if (!state.lineage || !state.lineage->take_recorded_forks()) return std::nullopt;
  auto runs = [](uint32_t pid) -> std::optional<uint64_t> {
    uint64_t start = process_image_and_start(pid).start;
    if (start == 0) return std::nullopt;
    return start;
  };
  std::vector<ProcessEntry> fresh;
  std::deque<ProcessEntry> queue(members.begin(), members.end());
  std::set<uint32_t> queued;
  for (const ProcessEntry& member : members) queued.insert(member.pid);
  while (!queue.empty() && members.size() + fresh.size() < kMaxTree) {
    ProcessEntry row = std::move(queue.front());
    queue.pop_front();
    for (uint32_t pid : state.lineage->started_under(row.pid, row.start, runs, kMaxTree)) {
      if (!queued.insert(pid).second) continue;
      ProcessImage image = process_image_and_start(pid);
      // Gone meanwhile, or an id reused by a later process.
      if (image.start == 0 || !is_child_of(image.start, row.start)) continue;
      ProcessEntry child{platform::image_name(image.path), image.path, image.start, pid,
                         platform::processes().parent_pid(pid).value_or(0), image.exec_mark};
      // One that ended and waits for its parent (no program left) is not taken; what it started
      // still is.
      if (!image.path.empty()) {
        if (is_protected_program(child.name, child.path, pid, state.own_ancestry)) continue;
        if (members.size() + fresh.size() >= kMaxTree) break;
        fresh.push_back(child);
      }
      queue.push_back(std::move(child));
    }
  }
  return fresh;
}

// What started under the program and is not one of the members, from a fresh listing of the
// whole table.
std::vector<ProcessEntry> started_by_listing(const WatchState& state, const ProcessEntry& program,
                                             const std::vector<ProcessEntry>& members) {
  std::vector<ProcessEntry> fresh;
  std::vector<ProcessEntry> table = list_processes();
  if (table.empty()) return fresh;
  for (ProcessEntry& row : process_tree(state, table, program)) {
    bool known = std::ranges::any_of(members, [&](const ProcessEntry& member) {
      return member.pid == row.pid && member.start == row.start;
    });
    if (!known && members.size() + fresh.size() < kMaxTree) fresh.push_back(std::move(row));
  }
  return fresh;
}

}  // namespace

void take_started_since(const WatchState& state, const ProcessEntry& program,
                        std::vector<ProcessEntry>& members,
                        const std::function<void(const std::vector<ProcessEntry>&)>& act) {
  for (int listing = 0; listing < kMaxRelistings && members.size() < kMaxTree; ++listing) {
    std::optional<std::vector<ProcessEntry>> by_lineage = started_by_lineage(state, members);
    std::vector<ProcessEntry> fresh =
        by_lineage ? std::move(*by_lineage) : started_by_listing(state, program, members);
    if (fresh.empty()) return;
    act(fresh);
    members.insert(members.end(), fresh.begin(), fresh.end());
  }
}

}  // namespace brevant
