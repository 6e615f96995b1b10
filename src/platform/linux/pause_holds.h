// Pauses that no other process's SIGCONT lifts: the agent holds each paused process as its
// tracer, every thread of it, from one thread of its own. A process another program traces
// already is stopped again whenever it is found running instead. A small holder process apart
// from the agent stops every held process again when the agent ends, whatever ends it.
#pragma once

#include <cstdint>


namespace brevant::platform::linux_backend {

// Begins holding the process, which the caller has just stopped (SIGSTOP through `pidfd`, a
// pidfd of the process, checked to have started at `start`): waits until it is taken (or a
// short while); `pause_hold` tells how it went. The pidfd stays the caller's.
void hold_pause(uint32_t pid, uint64_t start, int pidfd);

// Stops holding the process: it is left stopped when `leave_stopped` (the agent forgets it),
// else it may run at the next SIGCONT, which the caller sends. Waits until it is let go.
void let_go_pause(uint32_t pid, uint64_t start, bool leave_stopped);

enum class HoldKind {
  none,           // not held: never taken, let go, or ended
  taking,         // stopped, and being taken
  traced,         // held as its tracer: no SIGCONT lifts the stop
  stopped_again,  // another program traces it (or tracing is refused): stopped again whenever
                  // it is found running
};
// How the process is held now.
HoldKind pause_hold(uint32_t pid, uint64_t start);

// Whether the process runs: it is neither stopped, nor stopped by a tracer, nor ended.
bool process_runs(uint32_t pid);

}  // namespace brevant::platform::linux_backend
