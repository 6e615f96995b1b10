// What the standalone loop hands on: action results and new cases as console lines, each case
// also appended to the case store and remembered as reported. A case already handed on in this
// run with the same level and actions is passed over, unless something was done in it: every
// pause, stop and clean-up is printed and stored.
#include <algorithm>

#include "base/case_store.h"
#include "base/clock.h"
#include "base/console.h"
#include "platform/platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

// A member that is missing or not a text reads as the empty text.
std::string text_of(const Json& object, std::string_view key) {
  return json_text(object, key).value_or("");
}

// The "action" texts of the case's actions, joined.
std::string actions_text(const Json& finding) {
  std::string text;
  const Json* actions = json_member(finding, "actions");
  if (actions == nullptr || !actions->is_array()) return text;
  for (const Json& action : *actions) text += text_of(action, "action");
  return text;
}

// Whether the case tells of something done: a pause, a stop or a clean-up.
bool tells_of_actions(const Json& finding) {
  for (std::string_view key : {"actions", "cleanup"}) {
    const Json* member = json_member(finding, key);
    if (member != nullptr && member->is_array() && !member->empty()) return true;
  }
  return false;
}

bool tells_of_a_pause(const Json& finding) {
  return actions_text(finding).find("paused") != std::string::npos;
}

void print_all(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) print_line(line);
}

}  // namespace

void hand_on_results(StandaloneLoop& loop) {
  std::vector<Json> results;
  {
    auto state = loop.session.state->lock();
    if (!state.poisoned()) results = take_results(*state);
  }
  for (const Json& result : results) print_all(action_result_lines(result));
}

void hand_on_cases(StandaloneLoop& loop, const std::vector<Json>& cases) {
  // A pause is told of only once it holds: an agent killed right after its line leaves the
  // program held.
  if (std::ranges::any_of(cases, tells_of_a_pause)) platform::processes().settle_pauses();
  for (const Json& finding : cases) {
    HandledCase handled{text_of(finding, "key"), text_of(finding, "level"), actions_text(finding)};
    if (tells_of_actions(finding) || loop.handled.insert(std::move(handled)).second) {
      auto [record, console_line] = build_case_record(finding);
      append_case_record(loop.state_folder, record);
      print_all(case_lines(finding, console_line));
    }
    // A case passed over is still remembered, so the cycle does not hand it on every time.
    auto state = loop.session.state->lock();
    if (!state.poisoned()) remember_reported(*state, {finding}, unix_now());
  }
}

}  // namespace brevant
