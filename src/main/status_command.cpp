/*
 * Prints whether a stored credential can be loaded from the state folder and, when there is one,
 * the server and mode it holds; a failed load ends the command with its error.
 */
#include "agent/agent.h"
#include "main/main.h"

namespace brevant {

Result<int> command_status(const std::string& state, Args) {
  auto credential = load_credential(state);
  if (!credential) return fail(credential.error());
  // The load itself worked here, so an empty result means no credential is stored, which is a
  // normal answer and not a failure.
  if (!*credential) {
    print_line(
        "Not enrolled with a service: this machine is protected by itself when brevant runs.");
  } else {
    const Json& c = **credential;
    print_line("Enrolled with " + json_text(c, "server").value_or("") +
               ". Mode: " + json_text(c, "mode").value_or("report") + ".");
  }
  return 0;
}

}  // namespace brevant
