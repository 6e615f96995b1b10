// The tree of a program that is contained: every process that started under it, whether it runs
// under it now or was moved under another parent since (a daemon leaves its makers behind), and
// what started under it while the tree was being paused or ended.
#include <algorithm>
#include <deque>
#include <set>

#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxTree = 64;
// Listings of a tree after it was acted on: each takes what started during the one before, so
// only a program that keeps starting more needs a second; the tree's bound ends it in any case.
constexpr int kMaxRelistings = 4;

}  // namespace

ProcessFamily::ProcessFamily(const std::vector<ProcessEntry>& table, ProcessLineage* lineage)
    : table_(table) {
  index_.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) index_.try_emplace(table[i].pid, i);
  if (lineage == nullptr) return;
  lineage->take_recorded_forks();
  lineage_.emplace(lineage->view());
}

std::vector<ProcessEntry> ProcessFamily::children(const ProcessEntry& row) const {
  std::vector<ProcessEntry> found;
  for (const ProcessEntry& child : table_) {
    if (child.parent == row.pid && child.pid != row.pid && is_child_of(child.start, row.start))
      found.push_back(child);
  }
  if (!lineage_) return found;
  auto listed = [this](uint32_t pid) { return index_.contains(pid); };
  for (uint32_t pid : lineage_->started_under(row.pid, listed, kMaxTree)) {
    const ProcessEntry& child = table_[index_.at(pid)];
    if (child.parent == row.pid || child.pid == row.pid) continue;  // found above
    if (is_child_of(child.start, row.start)) found.push_back(child);
  }
  return found;
}

std::vector<ProcessEntry> process_tree(const WatchState& state,
                                       const std::vector<ProcessEntry>& table,
                                       const ProcessEntry& program) {
  ProcessFamily family(table, state.lineage.get());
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

void take_started_since(const WatchState& state, const ProcessEntry& program,
                        std::vector<ProcessEntry>& members,
                        const std::function<void(const std::vector<ProcessEntry>&)>& act) {
  for (int listing = 0; listing < kMaxRelistings && members.size() < kMaxTree; ++listing) {
    std::vector<ProcessEntry> table = list_processes();
    if (table.empty()) return;
    std::vector<ProcessEntry> fresh;
    for (ProcessEntry& row : process_tree(state, table, program)) {
      bool known = std::ranges::any_of(members, [&](const ProcessEntry& member) {
        return member.pid == row.pid && member.start == row.start;
      });
      if (!known && members.size() + fresh.size() < kMaxTree) fresh.push_back(std::move(row));
    }
    if (fresh.empty()) return;
    act(fresh);
    members.insert(members.end(), fresh.begin(), fresh.end());
  }
}

}  // namespace brevant
