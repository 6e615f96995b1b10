#include <sched.h>
#include <time.h>

#include <thread>

#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// FILETIME count of 1970-01-01.
constexpr int64_t kUnixEpochFiletime = 116444736000000000;

class LinuxClock final : public Clock {
 public:
  int64_t filetime_now() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochFiletime + static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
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
  static LinuxClock* const instance = new LinuxClock;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
