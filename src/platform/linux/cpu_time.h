// How much processor time a process has had, all its threads together.
#pragma once

#include <cstdint>
#include <optional>

namespace brevant::platform::linux_backend {

// Nanoseconds of processor time the process `pid` has had, all its threads together, from the
// kernel's clock of that process: one system call, no file opened. Nothing when no process has
// that id. The kernel adds a running thread's time at its scheduler's tick and whenever it stops
// running, so a process whose time has not moved between two reads a tick apart or more has run
// no code between them (on a processor that runs without a tick, the kernel still adds the time
// once a second).
std::optional<uint64_t> read_cpu_time(uint32_t pid);

}  // namespace brevant::platform::linux_backend
