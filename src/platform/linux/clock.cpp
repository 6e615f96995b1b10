/*
 * Gives wall time as FILETIME counts and a separate steady time for measuring spans, since the
 * wall clock can be stepped.
 */
#include <sched.h>
#include <time.h>

#include <thread>

#include "platform/filetime.h"
#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

class LinuxClock final : public Clock {
 public:
  int64_t filetime_now() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return filetime_from_unix(now.tv_sec, now.tv_nsec);
  }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  void yield() override { sched_yield(); }
};

}  // namespace

Clock& clock() {
  // Made at the first call and never deleted, so it can still be used while other statics are
  // destroyed.
  static LinuxClock* const instance = new LinuxClock;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
