// The console lines of the standalone loop: an action result with its clean-up, and a case with
// the reasons for what was done, how to judge a program left running and how to undo a clean-up.
#include "watch/watch.h"

namespace brevant {
namespace {

// A member that is missing or not a text reads as the empty text.
std::string text_of(const Json& object, std::string_view key) {
  return json_text(object, key).value_or("");
}

const Json& array_of(const Json& object, std::string_view key) {
  static const Json* const empty = new Json(Json::array());
  const Json* member = json_member(object, key);
  return member != nullptr && member->is_array() ? *member : *empty;
}

// "brevant:   left program file: C:\x.exe", and the reason in brackets when it has one.
std::string cleanup_line(const Json& outcome) {
  std::string line = "brevant:   " + text_of(outcome, "action") + " " + text_of(outcome, "kind") +
                     ": " + text_of(outcome, "where");
  if (auto why = json_text(outcome, "why")) line += " (" + *why + ")";
  return line;
}

}  // namespace

std::vector<std::string> action_result_lines(const Json& result) {
  const Json* programs = json_member(result, "programs");
  std::vector<std::string> lines = {"brevant: " + text_of(result, "action") + " " +
                                    dump_json(programs != nullptr ? *programs : Json()) +
                                    " program(s) for case " + text_of(result, "key")};
  if (const Json* apart = json_member(result, "left_in_agent_group"))
    lines.push_back("brevant:   " + dump_json(*apart) +
                    " of them run in the agent's own cgroup: no cgroup they came from took them");
  for (const Json& outcome : array_of(result, "cleanup")) lines.push_back(cleanup_line(outcome));
  return lines;
}

std::vector<std::string> case_lines(const Json& finding, const std::string& console_line) {
  std::vector<std::string> lines = {console_line};
  std::string key = text_of(finding, "key");
  const Json& actions = array_of(finding, "actions");
  if (!actions.empty()) {
    for (const Json& signal : array_of(finding, "signals")) {
      const Json* points = json_member(signal, "points");
      bool positive =
          points != nullptr && (points->is_number_unsigned()
                                    ? points->get<uint64_t>() > 0
                                    : points->is_number_integer() && points->get<int64_t>() > 0);
      if (positive) lines.push_back("brevant:   because: " + text_of(signal, "evidence"));
    }
    for (const Json& action : actions) lines.push_back("brevant:   " + text_of(action, "reason"));
  }
  if (auto held = json_text(finding, "held")) {
    std::string why = *held == "learning" ? "brevant is still learning this machine"
                                          : "it was here before brevant knew this machine";
    lines.push_back("brevant:   left running: " + why + ". Yours? brevant trust " + key +
                    "   An attack? brevant confirm " + key);
  }
  const Json& cleanup = array_of(finding, "cleanup");
  for (const Json& outcome : cleanup) lines.push_back(cleanup_line(outcome));
  if (!cleanup.empty()) lines.push_back("brevant:   undo all of it with: brevant restore " + key);
  return lines;
}

}  // namespace brevant
