// The run of an enrolled machine: the watch session and one turn after another until a stop
// request or the service's refusal of the credential.
#include "agent/enrolled.h"
#include "base/clock.h"
#include "platform/platform.h"

namespace brevant {

int run_enrolled(const std::string& state_folder, const Json& credential, bool clean) {
  EnrolledSettings settings = enrolled_settings(credential);
  platform::system().install_stop_handler(&console_stop_handler);
  std::vector<std::string> addresses = service_addresses(settings.server);
  WatchSession session = start_watch_session(state_folder, settings.salt, settings.mode, clean,
                                             settings.fallback, settings.decide_after, addresses);
  EnrolledLoop loop = start_enrolled_loop(session.state, settings, unix_now());
  // The request may outlive this loop after a stop: it holds its own copy of what it needs.
  ServiceCall call = call_until_stopped([server = settings.server, pin = settings.pin](
                                            std::string_view path, const std::optional<Json>& body,
                                            const std::optional<std::string>& bearer) {
    return service_request(server, path, body, bearer, pin);
  });
  EnrolledStep step = [&] { return watch_step(session); };
  for (bool first = true;; first = false) {
    if (!first) wait_for_next_step(session);
    if (auto code = enrolled_turn(loop, step, call)) return *code;
  }
}

}  // namespace brevant
