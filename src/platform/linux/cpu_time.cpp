#include "platform/linux/cpu_time.h"

#include <time.h>

namespace brevant::platform::linux_backend {
namespace {

// The kernel's id of a process's clock of scheduled time: the process id, inverted, above the
// kind of clock (2: the time the scheduler counted).
clockid_t scheduled_time_clock(uint32_t pid) {
  constexpr uint32_t kScheduledTime = 2;
  return static_cast<clockid_t>((~pid << 3) | kScheduledTime);
}

}  // namespace

std::optional<uint64_t> read_cpu_time(uint32_t pid) {
  timespec time{};
  if (pid == 0 || ::clock_gettime(scheduled_time_clock(pid), &time) != 0) return std::nullopt;
  return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(time.tv_nsec);
}

}  // namespace brevant::platform::linux_backend
