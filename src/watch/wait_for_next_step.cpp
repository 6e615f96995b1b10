// The wait between steps: up to 5 seconds on the platform's clock, in slices short enough that a
// stop request is seen within 50 ms; a responder's wake message ends it at once.
#include <algorithm>

#include "base/process_flags.h"
#include "platform/platform.h"
#include "watch/watch.h"

namespace brevant {
namespace {

constexpr std::chrono::milliseconds kWait{5000};
constexpr std::chrono::milliseconds kSlice{50};

}  // namespace

void wait_for_next_step(WatchSession& session) {
  platform::Clock& clock = platform::clock();
  auto deadline = clock.monotonic_now() + kWait;
  for (;;) {
    if (stop_requested.load()) return;
    auto now = clock.monotonic_now();
    if (now >= deadline) return;
    auto slice =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kSlice);
    if (slice < std::chrono::milliseconds(1)) slice = std::chrono::milliseconds(1);
    if (session.wake.recv_for(slice)) {
      while (session.wake.try_recv()) {
      }
      session.woken = true;
      return;
    }
    // No responder is left to send: only the deadline or a stop can end the wait.
    if (session.wake.disconnected()) clock.sleep_for(kSlice);
  }
}

}  // namespace brevant
