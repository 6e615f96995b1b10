/*
 * Builds the list of scored signals and folds it into a verdict. Policy adjusts a signal's points
 * as it is added, so the fold only sums what was kept, gathers the distinct categories and picks
 * the level from both.
 */
#include <algorithm>

#include "base/clip_text.h"
#include "base/saturating.h"
#include "score/score.h"

namespace brevant {

void to_json(Json& json, const Signal& signal) {
  json = Json{{"category", signal.category},
              {"evidence", signal.evidence},
              {"id", signal.id},
              {"points", signal.points}};
}

void add_signal(const PolicyTable& policy, std::vector<Signal>& signals, std::string_view id,
                int64_t points, std::string_view category, std::string_view evidence) {
  // Policy and the cap of 9 touch positive points only; zero and negative ones go in unchanged.
  // With 3 points, an adjustment of -3 drops the signal, while +8 stores 9.
  if (points > 0) {
    auto entry = policy.find(id);
    if (entry != policy.end()) points = saturating_add(points, entry->second);
    if (points < 1) return;
    points = std::min<int64_t>(points, 9);
  }
  signals.push_back(
      Signal{std::string(id), points, std::string(category), clip_text(evidence, 200)});
}

std::string_view level_for(int64_t score, std::size_t category_count) {
  if (score <= 2) return "CLEAR";
  if (score <= 4) return "WATCH";
  // A high score alone is not enough: 7 points from two categories stay SUSPECT, from three they
  // are HOSTILE.
  if (score >= 7 && category_count >= 3) return "HOSTILE";
  return "SUSPECT";
}

Assessment fold_assessment(std::vector<Signal> signals) {
  Assessment assessment;
  assessment.categories.reserve(signals.size());
  SaturatingSum score;
  for (const Signal& signal : signals) {
    score.add(signal.points);
    // Signals that lower the score lend no category, so they cannot help reach HOSTILE.
    if (signal.points >= 1) assessment.categories.push_back(signal.category);
  }
  assessment.score = score.value();
  std::sort(assessment.categories.begin(), assessment.categories.end());
  assessment.categories.erase(
      std::unique(assessment.categories.begin(), assessment.categories.end()),
      assessment.categories.end());
  assessment.level = level_for(assessment.score, assessment.categories.size());
  assessment.signals = std::move(signals);
  return assessment;
}

}  // namespace brevant
