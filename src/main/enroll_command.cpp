/*
 * Turns the enroll arguments into one request, hands it to enrol and prints the mode the answer
 * grants; an option error returns before enrol is called.
 */
#include "agent/agent.h"
#include "main/main.h"

namespace brevant {

Result<int> command_enroll(const std::string& state, Args args) {
  auto server = option_value(args, "--server");
  if (!server) return fail(server.error());
  if (!*server) return fail("Give --server.");
  auto key_option = option_value(args, "--key");
  if (!key_option) return fail(key_option.error());
  std::optional<std::string> key = enroll_key_fallback(*key_option);
  if (!key) return fail("Give --key or set KESTRANE_ENROLL_KEY.");
  auto mode = mode_option(args);
  if (!mode) return fail(mode.error());
  auto label = option_value(args, "--label");
  if (!label) return fail(label.error());

  EnrolRequest request{**server, *key, *mode, *label, has_patient_flag(args)};
  auto credential = enrol(state, request);
  if (!credential) return fail(credential.error());
  // An answer without a mode text counts as report. Asking for kill and getting report prints
  // "Mode: report (the service allows no more than this)."
  std::string granted = json_text(*credential, "mode").value_or("report");
  std::string note = granted != *mode ? " (the service allows no more than this)" : "";
  print_line("Enrolled with " + json_text(*credential, "server").value_or("") +
             ". Mode: " + granted + note + ".");
  return 0;
}

}  // namespace brevant
