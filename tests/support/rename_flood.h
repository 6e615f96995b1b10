// A flood of task records on one processor, as any user may make one, for the hostile tests.
#pragma once

#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <thread>

namespace brevant::testing {

// The highest processor this process may run on.
inline int last_allowed_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

// Runs the calling thread (and what it starts from now on) on one processor only; the
// destructor gives it back the processors it had.
class OnOneProcessor {
 public:
  explicit OnOneProcessor(int cpu) {
    CPU_ZERO(&before_);
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;

 private:
  cpu_set_t before_;
};

// A thread that renames itself without pause on one processor: where the kernel records names
// given, each rename writes a task record, hundreds a millisecond, so that processor's record
// buffer is written over between two of the poller's looks.
class RenameFlood {
 public:
  explicit RenameFlood(int cpu)
      : thread_([this, cpu] {
          OnOneProcessor pinned(cpu);
          for (unsigned long n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
            ::prctl(PR_SET_NAME, n % 2 ? "flood-a" : "flood-b", 0, 0, 0);
          }
        }) {}
  ~RenameFlood() {
    stop_ = true;
    thread_.join();
  }
  RenameFlood(const RenameFlood&) = delete;
  RenameFlood& operator=(const RenameFlood&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brevant::testing
