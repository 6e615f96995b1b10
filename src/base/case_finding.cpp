/*
 * Builds the JSON for a case finding and for the actions taken on a case. The action builders
 * share one shape of action, programs and reason, and the note functions rely on it: they extend
 * the reason of an action that is already built.
 */
#include "base/case_finding.h"

#include <algorithm>
#include <cstdio>

#include "base/clip_text.h"
#include "base/clock.h"

namespace brevant {

Json whole_seconds_json(double seconds) {
  return whole_seconds(seconds);
}

Json case_finding_json(const CaseFindingCommon& common) {
  Json finding = Json::object();
  finding["categories"] = common.categories;
  finding["first_seen"] = whole_seconds_json(common.first_seen);
  finding["key"] = common.key;
  finding["level"] = common.level;
  finding["name"] = common.name;
  finding["observed_at"] = whole_seconds_json(common.observed_at);
  finding["parent"] = common.parent;
  finding["path"] = common.path;
  finding["remotes"] = common.remotes;
  finding["score"] = common.score;
  finding["signals"] = common.signals;
  return finding;
}

Json case_action_json(std::string_view action, int64_t programs, std::string_view reason,
                      std::size_t reason_chars) {
  return Json{
      {"action", action}, {"programs", programs}, {"reason", clip_text(reason, reason_chars)}};
}

Json responder_stop_action(std::size_t ended, std::string_view reason,
                           std::optional<double> age_ms) {
  // Clipped before the timing is added, so the timing is not cut off and the full text can be
  // longer than 118.
  std::string text = clip_text(reason, 118);
  if (age_ms) {
    char buffer[64];
    // An age of 12.34 adds " (ended 12.3 ms after it started)"; snprintf cuts an overlong number
    // to the buffer.
    std::snprintf(buffer, sizeof buffer, " (ended %.1f ms after it started)", *age_ms);
    text += buffer;
  }
  // The reported count stops at 64: 200 ended programs are given as 64, and none as 0 with
  // "stop_failed".
  int64_t programs = static_cast<int64_t>(std::min<std::size_t>(ended, 64));
  return Json{
      {"action", ended > 0 ? "stopped" : "stop_failed"}, {"programs", programs}, {"reason", text}};
}

void note_unlisted_pause(Json& action) {
  std::optional<std::string> reason = json_text(action, "reason");
  // Added after any clipping, so the note stays whole. An action without a reason text is left as
  // it is.
  if (reason) action["reason"] = *reason + " (kestrane-paused.json could not be written)";
}

void note_pause_held_by_another(Json& action, std::size_t count) {
  std::optional<std::string> reason = json_text(action, "reason");
  // A count of zero adds nothing. When both notes apply, they follow each other in call order.
  if (reason && count > 0)
    action["reason"] = *reason + " (" + std::to_string(count) +
                       " held by another program: stopped again whenever they run)";
}

}  // namespace brevant
