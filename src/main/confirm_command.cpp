#include "base/handover_files.h"
#include "main/main.h"

namespace brevant {

// Confirms the case first and records the verdict last, so a bad argument or a failed confirmation
// returns its error with no verdict recorded and nothing announced.
Result<int> command_confirm(const std::string& state, Args args) {
  auto case_id = case_argument(args, "confirm");
  if (!case_id) return fail(case_id.error());
  if (auto confirmed = confirm_case(state, *case_id); !confirmed) return fail(confirmed.error());
  print_line(
      "Noted: that was an attack. If the program runs again, the agent will not leave it "
      "alone.");
  record_verdict(state, *case_id, false, "confirm");
  return 0;
}

}  // namespace brevant
