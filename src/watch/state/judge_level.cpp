#include <algorithm>
#include <cmath>

#include "base/case_finding.h"
#include "base/saturating.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

constexpr double kReReportSeconds = 21600;  // six hours

// The place of a level text in CLEAR < WATCH < SUSPECT < HOSTILE; any other text is CLEAR.
int level_rank(std::string_view level) {
  if (level == "HOSTILE") return 3;
  if (level == "SUSPECT") return 2;
  if (level == "WATCH") return 1;
  return 0;
}

// Whether the subject is worth a report again: new, higher, or 2 points above its last report,
// or that report is six hours old.
bool due_for_report(const WatchState& state, const std::string& key, std::string_view level,
                    int64_t sum, double now) {
  auto last = state.reported.find(key);
  if (last == state.reported.end()) return true;
  const ReportedCase& reported = last->second;
  bool escalated =
      level_rank(level) > level_rank(reported.level) || sum >= saturating_add(reported.points, 2);
  if (escalated) return true;
  double since = now - reported.time;
  return !std::isnan(since) && since >= kReReportSeconds;
}

}  // namespace

void judge_level(double now, std::vector<Json>& findings, const WatchState& state, std::string key,
                 std::string name, std::string path, std::vector<Json> signals,
                 std::vector<Json> remotes) {
  // Every signal counts here, trust signals with their negative points and their category too.
  // Points carry weights from outside (the policy), so the sum saturates, whatever their order.
  SaturatingSum total;
  std::vector<std::string> categories;
  for (const Json& signal : signals) {
    if (const Json* points = json_member(signal, "points")) {
      if (auto value = json_i64(*points)) total.add(*value);
    }
    if (auto category = json_text(signal, "category")) categories.push_back(std::move(*category));
  }
  int64_t sum = total.value();
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  std::string_view level = level_for(sum, categories.size());

  if (level != "SUSPECT" && level != "HOSTILE") return;
  if (state.trusted_cases.contains(key)) return;
  if (!due_for_report(state, key, level, sum, now)) return;

  CaseFindingCommon finding;
  finding.key = std::move(key);
  finding.level = std::string(level);
  finding.score = sum;
  finding.name = std::move(name);
  finding.path = std::move(path);
  finding.categories = std::move(categories);
  finding.signals = Json(std::move(signals));
  finding.remotes = Json(std::move(remotes));
  finding.first_seen = now;
  finding.observed_at = now;
  findings.push_back(case_finding_json(finding));
}

}  // namespace brevant
