// Judging the programs of the cycle: each is scored with everything known about it, its network
// memory kept, and, when it reaches a case level and is not trusted, acted on by mode and
// reported when it is new, worse, acted on, or due again.
#include <algorithm>
#include <cmath>

#include "base/case_finding.h"
#include "base/clip_text.h"
#include "base/saturating.h"
#include "score/score.h"
#include "watch/engine_parts.h"

namespace brevant {
namespace {

constexpr std::size_t kMaxBaselineRemotes = 40;
constexpr double kAttackingSeconds = 600;
constexpr double kRepeatSeconds = 60;
constexpr double kReReportSeconds = 21600;
constexpr std::size_t kMaxSignals = 12;
constexpr std::size_t kOutboundRemotes = 6;
constexpr std::size_t kInboundRemotes = 2;
constexpr uint64_t kMaxRepeats = 9999;

int level_rank(std::string_view level) {
  if (level == "HOSTILE") return 3;
  if (level == "SUSPECT") return 2;
  if (level == "WATCH") return 1;
  return 0;
}

void remember_endpoints(WatchState& state, const std::string& key,
                        const std::vector<std::string>& names, double now) {
  if (names.empty()) return;
  auto [entry, made] = state.baseline.try_emplace(key, BaselineEntry{{}, now, now});
  entry->second.last = now;
  std::vector<std::string>& remotes = entry->second.remotes;
  remotes.insert(remotes.end(), names.begin(), names.end());
  std::sort(remotes.begin(), remotes.end());
  remotes.erase(std::unique(remotes.begin(), remotes.end()), remotes.end());
  if (remotes.size() > kMaxBaselineRemotes) remotes.resize(kMaxBaselineRemotes);
}

bool due_for_case(const WatchState& state, const std::string& key, const Assessment& assessment,
                  bool acted, uint64_t repeats, double now) {
  auto prev = state.reported.find(key);
  if (prev == state.reported.end() || acted) return true;
  const ReportedCase& last = prev->second;
  if (level_rank(assessment.level) > level_rank(last.level)) return true;
  if (assessment.score >= saturating_add(last.points, 2)) return true;
  double since = now - last.time;
  if (repeats > 0 && since >= kRepeatSeconds) return true;
  return since >= kReReportSeconds;
}

Json case_remotes(const TrackedProgram& program) {
  Json remotes = Json::array();
  for (Json& remote : remotes_to_json(program.remotes, kOutboundRemotes)) {
    remotes.push_back(std::move(remote));
  }
  std::size_t inbound = 0;
  for (const InboundPort& port : program.inbound) {
    if (inbound >= kInboundRemotes) break;
    for (Json& remote : connection_to_json(port, kInboundRemotes - inbound)) {
      remotes.push_back(std::move(remote));
      ++inbound;
    }
  }
  return remotes;
}

Json program_case(CycleContext& cycle, const TrackedProgram& program, const ProgramFacts& facts,
                  const std::string& key, const Assessment& assessment,
                  const std::optional<Json>& action, uint64_t repeats) {
  WatchState& state = cycle.state;
  CaseFindingCommon common;
  common.key = key;
  common.level = assessment.level;
  common.score = assessment.score;
  common.name = clip_text(program.name, 80);
  if (common.name.empty()) common.name = "unknown program";
  common.path = clip_text(program.path, 300);
  common.parent = clip_text(facts.parent_text.value_or(""), 80);
  common.categories = assessment.categories;
  std::size_t signal_count = std::min(assessment.signals.size(), kMaxSignals);
  common.signals = Json(all_signals_to_json(std::span(assessment.signals).first(signal_count)));
  common.remotes = case_remotes(program);
  common.first_seen = program.first_seen;
  common.observed_at = cycle.now;

  Json finding = case_finding_json(common);
  finding["chain"] = process_chain(program.pid, program.start, program.parent, cycle.processes);
  if (repeats > 0) {
    finding["repeats"] = std::min(repeats, kMaxRepeats);
    state.repeat_counts.erase(key);
  }
  if (action) finding["actions"] = Json::array({*action});
  if (auto hold = state.hold_reasons.find(key); hold != state.hold_reasons.end()) {
    if (!action && !hold->second.empty()) finding["held"] = hold->second;
    if (!action) state.hold_reasons.erase(hold);
  }
  if (auto steps = state.cleanup_steps.find(key); steps != state.cleanup_steps.end()) {
    finding["cleanup"] = Json(std::move(steps->second));
    state.cleanup_steps.erase(steps);
  }
  return finding;
}

// A responder's pause that the cycle judged and did not take over is let go. One the cycle's
// copy does not list (the pause came after the copy, or the table could not be read) could not
// have been taken over: it waits for a later cycle. So does one whose process runs another
// program than the one judged (it was paused for the program it ran in its place).
void let_go_responder_pause(CycleContext& cycle, TrackedProgram& program) {
  WatchState& state = cycle.state;
  ProcessPair pair{program.pid, program.start};
  if (!state.responder_pauses.contains(pair) || !cycle.runs(pair.first, pair.second)) return;
  if (took_program_now(cycle, program)) return;
  let_go_responder_pauses(state, {pair}, true);
}

// Judges one program; false when it turned out that its process runs another program now, which
// a later cycle judges.
bool judge_program(CycleContext& cycle, TrackedProgram& program) {
  WatchState& state = cycle.state;
  ProgramFacts facts = program_facts(cycle, program);
  std::string key =
      process_case_id(state.salt, program.name, program.path, facts.parent_text.value_or(""));
  Assessment assessment = score_process(program_view(cycle, program, facts, key), cycle.now,
                                        state.policy, state.shapes, state.windows_folder);
  remember_endpoints(state, key, facts.endpoint_names, cycle.now);
  if (assessment.level != "SUSPECT" && assessment.level != "HOSTILE") return true;
  if (state.trusted_cases.contains(key)) return true;
  // Acted on and reported only as the program the process runs now.
  if (took_program_now(cycle, program)) return false;

  std::string reason = containment_reason(assessment);
  std::optional<Json> action;
  if (state.act) action = act_on_program(cycle, program, key, reason);
  if (!action) {
    auto recorded = state.responder_actions.find({program.pid, program.start});
    if (recorded != state.responder_actions.end()) {
      action = std::move(recorded->second);
      state.responder_actions.erase(recorded);
    }
  }
  // Containment does not wait for the paused-programs file; the case says when it is behind.
  if (action && paused_but_unlisted(state, {program.pid, program.start})) {
    note_unlisted_pause(*action);
  }
  bool web_shell = std::any_of(assessment.signals.begin(), assessment.signals.end(),
                               [](const Signal& s) { return s.id == "shell_from_web_server"; });
  if (web_shell && !reason.empty()) state.attacking[program.parent] = cycle.now + kAttackingSeconds;

  if (!program.repeat_counted) {
    program.repeat_counted = true;
    if (state.reported.contains(key)) ++state.repeat_counts[key];
  }
  uint64_t repeats = 0;
  if (auto count = state.repeat_counts.find(key); count != state.repeat_counts.end()) {
    repeats = count->second;
  }
  if (!due_for_case(state, key, assessment, action.has_value(), repeats, cycle.now)) return true;
  cycle.cases.push_back({program_case(cycle, program, facts, key, assessment, action, repeats)});
  return true;
}

}  // namespace

void judge_programs(CycleContext& cycle) {
  auto& tracked = cycle.state.tracked;
  for (std::size_t i = 0; i < tracked.size(); ++i) {
    TrackedProgram& program = tracked[i];
    if (!cycle.judge_set.contains({program.pid, program.start})) continue;
    if (!judge_program(cycle, program)) continue;
    let_go_responder_pause(cycle, tracked[i]);
  }
}

}  // namespace brevant
