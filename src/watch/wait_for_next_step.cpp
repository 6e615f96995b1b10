// The wait between steps: up to 5 seconds on the platform's clock; a responder's wake message
// ends it at once, and so does a stop request. The wait sleeps through without waking: a stop
// ends the start poller, whose job channel then closes, so the responders end and, with the last
// of them, the wake channel closes, which ends the wait. Only when no such thread is there to
// close it does the wait see a stop late, at its next check a second later. A wake channel
// that is already closed (no responder left) turns the wait into short sleeps.
#include <algorithm>

#include "base/process_flags.h"
#include "platform/platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr std::chrono::milliseconds kWait{5000};
constexpr std::chrono::milliseconds kStopCheck{1000};
constexpr std::chrono::milliseconds kClosedPause{50};

}  // namespace

void wait_for_next_step(WatchSession& session) {
  platform::Clock& clock = platform::clock();
  auto deadline = clock.monotonic_now() + kWait;
  for (;;) {
    if (stop_requested.load()) return;
    auto now = clock.monotonic_now();
    if (now >= deadline) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto slice = std::clamp(left, std::chrono::milliseconds(1), kStopCheck);
    if (session.wake.recv_for(slice)) {
      while (session.wake.try_recv()) {
      }
      session.woken = true;
      return;
    }
    // No responder is left to send: only the deadline or a stop can end the wait. A channel
    // that closed with the stop is taken at once.
    if (session.wake.disconnected() && !stop_requested.load()) clock.sleep_for(kClosedPause);
  }
}

}  // namespace brevant
