// The case's clean-up record: every step is written down as it happens, so `restore` can undo
// it, and each becomes one short outcome line of the case.
#include <algorithm>

#include "base/clip_text.h"
#include "clean_win/clean_win.h"
#include "clean_win/record_file.h"

namespace brevant {
namespace {

// The most of a reason an outcome carries.
constexpr std::size_t kWhyChars = 200;

// A step that changed nothing, such as "failed", and one without a "do" text both end as "left",
// so an outcome claims a change only for the known kinds.
std::string outcome_action(const Json& step) {
  std::optional<std::string> done = json_text(step, "do");
  if (done == "run" || done == "task" || done == "service") return "disabled";
  // A file that took the judged one's place is kept, not the file judged: that one was left.
  if (done == "moved") return json_member(step, kSwappedKey) == nullptr ? "quarantined" : "left";
  return "left";
}

}  // namespace

Status write_cleanup_record(std::string_view state_folder, std::string_view case_id,
                            const std::vector<CleanupStep>& steps, double now) {
  // An empty list is refused before the record is touched.
  if (steps.empty()) return fail("no steps to record");
  // The new steps go after those just read from the record, which keeps the order in which things
  // happened. The state folder's lock is taken for this change, so the caller must not hold it
  // already.
  auto written = change_cleanup_record(state_folder, case_id, now, [&](std::vector<Json>& old) {
    old.insert(old.end(), steps.begin(), steps.end());
  });
  if (!written) return fail("the clean-up record could not be written: " + written.error());
  return {};
}

CleanupStep failed_step(std::string_view kind, std::string_view where, std::string_view why) {
  return {{"do", "failed"},
          {"kind", std::string(kind)},
          {"where", std::string(where)},
          {"why", std::string(why)}};
}

void remove_cleanup_step(std::string_view state_folder, std::string_view case_id,
                         const CleanupStep& step, double now) {
  (void)change_cleanup_record(state_folder, case_id, now, [&](std::vector<Json>& steps) {
    // The search runs from the end, so of several equal steps the latest goes and the earlier ones
    // stay.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (*it == step) {
        // A reverse iterator's base lies one place after its element, hence the `next`: for the
        // last of three steps, `it.base()` is the end and `next(it).base()` is index 2. The erase
        // invalidates the iterators, so the loop must end here.
        steps.erase(std::next(it).base());
        return;
      }
    }
  });
}

// Swaps one step for another in its old position. The caller's `step` changes only once the record
// is written, so after a failure it still holds the text to search for.
Status replace_cleanup_step(std::string_view state_folder, std::string_view case_id, Json& step,
                            Json replacement, double now) {
  bool found = false;
  auto written = change_cleanup_record(state_folder, case_id, now, [&](std::vector<Json>& steps) {
    auto it = std::find(steps.rbegin(), steps.rend(), step);
    if (it == steps.rend()) return;
    *it = replacement;
    found = true;
  });
  if (!written) return fail("the clean-up record could not be written: " + written.error());
  // The step may have been taken out by another change since the caller saw it; the replacement is
  // then not added.
  if (!found) return fail("the clean-up record no longer holds the step");
  step = std::move(replacement);
  return {};
}

std::vector<CleanupOutcome> summarize_cleanup_steps(const std::vector<Json>& steps) {
  std::vector<CleanupOutcome> outcomes;
  outcomes.reserve(steps.size());
  for (const Json& step : steps) {
    CleanupOutcome outcome = {{"action", outcome_action(step)},
                              {"kind", clip_text(json_text(step, "kind").value_or(""), 40)},
                              {"where", clip_text(json_text(step, "where").value_or(""), 200)}};
    // "why" is left out when the step has none, while "kind" and "where" are present in every
    // outcome, empty if the step lacks them.
    if (auto why = json_text(step, "why")) outcome["why"] = clip_text(*why, kWhyChars);
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace brevant
