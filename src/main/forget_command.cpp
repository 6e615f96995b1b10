// forget: lets the paused programs go (the service can no longer decide them) and removes the
// credential.
#include "agent/agent.h"
#include "base/state_files.h"
#include "main/main.h"
#include "watch/state/watch_state.h"

namespace brevant {

Result<int> command_forget(const std::string& state, Args) {
  const uint64_t released = release_all_paused(state);
  const std::string credential = join_path(state, kCredentialFile);
  if (Status removed = remove_if_present(credential); !removed)
    return fail(credential + " cannot be removed: " + removed.error());
  std::string released_text;
  if (released > 0)
    released_text = std::to_string(released) +
                    " paused program(s) were let continue, since the service can no longer "
                    "decide them. ";
  print_line("Credential removed. " + released_text + "Remove the device on the service as well.");
  return 0;
}

}  // namespace brevant
