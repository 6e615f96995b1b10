// The passes that close a cycle: startup entries and the web watch add their cases (with those
// an earlier cycle could not hand on), the firewall block forgets addresses whose time is over,
// quiet command streams are forgotten, and the cases are ordered and cut to eight.
#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr double kWebPassSeconds = 5;
constexpr double kStreamQuietSeconds = 900;
constexpr std::size_t kMaxCases = 8;

bool carries(const Json& finding, const char* member) {
  const Json* value = json_member(finding, member);
  return value != nullptr && value->is_array() && !value->empty();
}

}  // namespace

void run_neighbour_passes(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (state.neighbours.startup_pass) {
    for (Json& finding : state.neighbours.startup_pass(state, cycle.now)) {
      cycle.cases.push_back({std::move(finding), true});
    }
  }
  for (Json& finding : std::exchange(state.queued_findings, {})) {
    cycle.cases.push_back({std::move(finding), true});
  }
  if (state.web && interval_due(state.web_judged_at, cycle.now, kWebPassSeconds)) {
    state.web_judged_at = cycle.now;
    if (state.neighbours.judge_web_subjects) {
      for (Json& finding : state.neighbours.judge_web_subjects(state, cycle.now)) {
        cycle.cases.push_back({std::move(finding)});
      }
    }
  }
}

void keep_block_list(CycleContext& cycle) {
  WatchState& state = cycle.state;
  std::size_t removed = std::erase_if(state.inbound_blocks, [&](const auto& entry) {
    const InboundBlock& block = entry.second;
    return !(block.until > cycle.now) || state.trusted_cases.contains(block.case_id);
  });
  if (removed > 0) sync_block_rule(state);
}

void drop_quiet_streams(CycleContext& cycle) {
  std::erase_if(cycle.state.command_streams, [&](const CommandStream& stream) {
    return stream.commands.empty() ||
           !(cycle.now - stream.commands.back().first <= kStreamQuietSeconds);
  });
}

std::vector<Json> order_case_list(CycleContext& cycle) {
  auto& cases = cycle.cases;
  auto score_of = [](const PendingCase& c) -> std::optional<int64_t> {
    const Json* score = json_member(c.finding, "score");
    return score == nullptr ? std::nullopt : json_i64(*score);
  };
  std::stable_sort(cases.begin(), cases.end(), [&](const PendingCase& a, const PendingCase& b) {
    std::optional<int64_t> x = score_of(a), y = score_of(b);
    if (!y) return x.has_value();
    return x && *x > *y;
  });
  std::vector<Json> kept;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PendingCase& c = cases[i];
    if (i < kMaxCases) {
      kept.push_back(std::move(c.finding));
    } else if (c.keep_when_cut || carries(c.finding, "actions") || carries(c.finding, "cleanup")) {
      // What was done to a machine is never lost: a later cycle reports it.
      cycle.state.queued_findings.push_back(std::move(c.finding));
    }
  }
  return kept;
}

}  // namespace brevant
