// A real `sleep` child of the test, for tests that act on processes by their exact (pid, start).
// It is ended and reaped at scope end.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace brevant::testing {

class SleepChild {
 public:
  SleepChild();
  ~SleepChild();
  SleepChild(const SleepChild&) = delete;
  SleepChild& operator=(const SleepChild&) = delete;

  // 0 when it could not be started.
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // Its start as the platform reads it; 0 when it could not be read.
  uint64_t start() const { return start_; }

  // The state letter of its /proc/PID/stat line ('S' sleeping, 'T' stopped, by a signal or a
  // tracer, ...), once it has
  // become `wanted` or after about a second; '?' when it cannot be read.
  char state_after(char wanted) const;
  // Stops it as a paused program is (SIGSTOP).
  void stop() const;
  // True when it ended within about a second (it is then reaped).
  bool ended();

 private:
  char state() const;
  pid_t pid_ = 0;
  uint64_t start_ = 0;
};

}  // namespace brevant::testing
