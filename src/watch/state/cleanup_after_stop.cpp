// What follows a stop: other running copies of the ended programs' files are ended too, and the
// clean-up of the case runs through the neighbour that owns it.
#include <algorithm>

#include "base/unicode.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

// The rows of the programs already ended supply two things: the file paths to follow up and the
// pid and start pairs to leave alone. One neighbour function narrows the paths to the eligible
// ones, and only those are matched against the process table to end further copies. The other then
// gets every path, eligible or not, with the case key and search texts. Both functions are
// optional: without the first no copy is ended, without the second only the copies are told of.
constexpr std::size_t kOutcomesKept = 12;

// The rows running one of the given (lower-cased) program files, outside the pairs to leave
// alone and not protected.
std::vector<ProcessEntry> same_image_rows(const std::vector<ProcessEntry>& rows,
                                          const std::set<std::string>& lower_paths,
                                          const std::set<ProcessPair>& leave,
                                          const std::set<uint32_t>& own_ancestry) {
  // The paths must come in already lower-cased, since only the row's side is folded here.
  std::vector<ProcessEntry> found;
  for (const ProcessEntry& row : rows) {
    if (row.path.empty() || !lower_paths.contains(to_lower(row.path))) continue;
    // Pid and start are compared together, so a new process that was given an ended one's pid is
    // still considered.
    if (leave.contains(ProcessPair{row.pid, row.start})) continue;
    if (is_protected_program(row.name, row.path, row.pid, own_ancestry)) continue;
    found.push_back(row);
  }
  return found;
}

}  // namespace

std::vector<Json> cleanup_after_stop(WatchState& state, const std::string& key,
                                     const std::vector<ProcessEntry>& ended,
                                     const std::vector<ProcessEntry>& rows,
                                     const std::vector<std::string>& search_texts, double now) {
  if (!state.state_folder || !state.clean || !state.act) return {};
  const std::string& folder = *state.state_folder;

  std::vector<std::string> paths;
  std::set<ProcessPair> ended_pairs;
  for (const ProcessEntry& row : ended) {
    if (!row.path.empty()) paths.push_back(row.path);
    ended_pairs.emplace(row.pid, row.start);
  }

  std::vector<std::string> eligible;
  if (state.neighbours.quarantine_eligible_files)
    eligible = state.neighbours.quarantine_eligible_files(folder, paths);
  std::set<std::string> lower_eligible;
  for (const std::string& path : eligible) lower_eligible.insert(to_lower(path));

  uint64_t copies_ended = 0;
  for (const ProcessEntry& row :
       same_image_rows(rows, lower_eligible, ended_pairs, state.own_ancestry)) {
    if (row.pid < kFirstOrdinaryPid) continue;
    if (platform::processes().terminate(row.pid, row.start, 1) ==
        platform::ProcessActionResult::done)
      ++copies_ended;
  }

  std::vector<Json> outcomes;
  // Only terminations that report done are counted: three matches with one failure give "2
  // program(s)", and the failure leaves no outcome.
  if (copies_ended > 0)
    outcomes.push_back(Json{{"action", "ended"},
                            {"kind", "another running copy"},
                            {"where", std::to_string(copies_ended) + " program(s)"}});
  if (state.neighbours.clean_up_case) {
    std::vector<Json> more = state.neighbours.clean_up_case(folder, key, paths, search_texts, now);
    outcomes.insert(outcomes.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  // The cut shortens the list, not the work: the copies entry and 14 more make 15, of which the
  // first 12 stay, the copies entry among them.
  if (outcomes.size() > kOutcomesKept) outcomes.resize(kOutcomesKept);
  return outcomes;
}

}  // namespace brevant
