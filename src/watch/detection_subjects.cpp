// Defender detections and directory findings from the Security log as subjects of their own:
// each is scored alone, under the built-in weights, and only reported.
#include "base/case_finding.h"
#include "base/case_id.h"
#include "base/clip_text.h"
#include "base/unicode.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr double kDefenderSeconds = 300;
constexpr double kDirectorySeconds = 60;
constexpr double kDetectionAgeSeconds = 604800;
constexpr int kDetectionsPerPass = 4;
constexpr std::size_t kFindingsPerPass = 8;
constexpr double kDirectoryReportSeconds = 3600;

Assessment score_subject(const CycleContext& cycle, const ProcessView& view) {
  return score_process(view, cycle.now, PolicyTable{}, {}, cycle.state.windows_folder);
}

// Makes a case whatever level the score gives, unlike directory_case. The key comes from the salt
// and the detection's id, so the same detection gets the same key in each pass.
Json detection_case(const CycleContext& cycle, const DefenderDetection& detection) {
  ProcessView view;
  view.name = "Windows Defender detection";
  view.parent_name = detection.process;
  view.system = cycle.system;
  view.detections.push_back(ViewDetection{detection.name, detection.executed, detection.active});
  Assessment assessment = score_subject(cycle, view);

  CaseFindingCommon common;
  common.key = make_case_id(cycle.state.salt, "detection:" + detection.id);
  common.level = assessment.level;
  common.score = assessment.score;
  common.name = "Windows Defender detection";
  common.path = clip_text(detection.resource, 300);
  common.parent = clip_text(detection.process, 80);
  common.categories = assessment.categories;
  common.signals = Json(signal_to_json(assessment.signals));
  // The detection's own time, which can be days before the cycle that observes it.
  common.first_seen = detection.at;
  common.observed_at = cycle.now;
  Json finding = case_finding_json(common);
  finding["detection"] = detection.id;
  return finding;
}

std::optional<Json> directory_case(const CycleContext& cycle, const SecurityFinding& found) {
  const WatchState& state = cycle.state;
  // The account is folded to lower case, so "Admin" and "admin" share one key, while two kinds of
  // finding on one account get separate keys and separate quiet hours.
  std::string key =
      make_case_id(state.salt, "directory:" + found.kind + ":" + to_lower(found.account));
  if (state.trusted_cases.contains(key)) return std::nullopt;
  // A case reported at 1000 stays quiet until 4600, and this is settled before any scoring is
  // done.
  if (auto last = state.reported.find(key);
      last != state.reported.end() && cycle.now - last->second.time < kDirectoryReportSeconds) {
    return std::nullopt;
  }
  ProcessView view;
  view.name = "Windows directory activity";
  view.system = cycle.system;
  view.events.push_back(ViewEvent{found.kind, static_cast<int64_t>(found.count)});
  Assessment assessment = score_subject(cycle, view);
  // A lower level makes no case, so the finding is scored afresh in a later pass if the store
  // still lists it.
  if (assessment.level != "SUSPECT" && assessment.level != "HOSTILE") return std::nullopt;

  CaseFindingCommon common;
  common.key = key;
  common.level = assessment.level;
  common.score = assessment.score;
  common.name = "Directory account " + found.account;
  common.categories = assessment.categories;
  common.signals = Json(all_signals_to_json(assessment.signals));
  common.first_seen = cycle.now;
  common.observed_at = cycle.now;
  return case_finding_json(common);
}

}  // namespace

void judge_defender_detections(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (cycle.now - state.defender_read_at < kDefenderSeconds) return;
  // Set before the store is read, so a poisoned store also waits the full 300 seconds for the next
  // try.
  state.defender_read_at = cycle.now;
  std::vector<DefenderDetection> detections;
  {
    // The list is copied inside this block so that the lock is released before the scoring starts.
    auto facts = cycle.facts.lock();
    if (!facts.poisoned()) detections = facts->defender_detections;
  }
  int made = 0;
  for (const DefenderDetection& detection : detections) {
    if (state.seen_detections.contains(detection.id)) continue;
    // A detection exactly 604800 seconds old still passes; only an older one is skipped.
    if (cycle.now - detection.at > kDetectionAgeSeconds) continue;
    // Only cases made count towards the limit, not detections skipped above: with three seen and
    // six new ones, four of the six get a case in this pass.
    if (made >= kDetectionsPerPass) continue;
    // keep_when_cut stays false, so the cap on the cycle's list may lose this case.
    cycle.cases.push_back({detection_case(cycle, detection)});
    ++made;
  }
}

void judge_directory_findings(CycleContext& cycle) {
  WatchState& state = cycle.state;
  if (cycle.now - state.directory_read_at < kDirectorySeconds) return;
  std::vector<SecurityFinding> findings;
  {
    auto facts = cycle.facts.lock();
    if (!facts.poisoned()) findings = facts->security_findings;
  }
  state.directory_read_at = cycle.now;
  // The cut comes before the trust and repeat checks, so findings those checks drop still use up
  // places: of ten findings, only the first eight are looked at.
  if (findings.size() > kFindingsPerPass) findings.resize(kFindingsPerPass);
  for (const SecurityFinding& found : findings) {
    if (std::optional<Json> finding = directory_case(cycle, found)) {
      cycle.cases.push_back({std::move(*finding)});
    }
  }
}

}  // namespace brevant
