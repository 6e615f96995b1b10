/*
 * Prints one line for each recent case, built from whatever members its record has; missing texts
 * become empty rather than stopping the list.
 */
#include <cstdio>

#include "base/case_store.h"
#include "main/main.h"

namespace brevant {
namespace {

// Actions taken outrank a hold, so a record with both shows only the actions.
std::string state_text(const Json& record) {
  std::string actions = join_array_field(record, "actions", ",");
  if (!actions.empty()) return actions;
  auto held = json_text(record, "held");
  if (held && !held->empty()) {
    return *held == "learning" ? "flagged, left running while learning"
                               : "flagged, left running for you to judge";
  }
  return "flagged";
}

std::string case_line(const Json& record) {
  const Json* at = json_member(record, "at");
  int64_t time = at != nullptr ? json_i64(*at).value_or(0) : 0;
  std::string level = json_text(record, "level").value_or("");
  // Pads short levels to 8 characters to align the names: SUSPECT gets one space here and another
  // from the separator. Longer levels are not cut.
  if (level.size() < 8) level.append(8 - level.size(), ' ');
  return std::to_string(time) + "  " + json_text(record, "key").value_or("") + "  " + level + " " +
         json_text(record, "name").value_or("") + "  [" + state_text(record) + "]  " +
         join_array_field(record, "signals", ", ");
}

}  // namespace

Result<int> command_cases(const std::string& state, Args) {
  for (const Json& record : recent_cases(state, 30)) print_line(case_line(record));
  return 0;
}

}  // namespace brevant
