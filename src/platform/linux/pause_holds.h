// Pauses that no other process's SIGCONT lifts. Where the agent may write a freezer, a paused
// process goes into the agent's frozen cgroup, which nothing but a release lifts, not even the
// agent's end. Elsewhere the agent holds each paused process as its tracer, every thread of it,
// from one thread of its own; a process another program traces already is stopped again
// whenever it is found running instead, and a small holder process apart from the agent stops
// every held process again when the agent ends, whatever ends it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/pause_freezer.h"

namespace brevant::platform::linux_backend {

// Names the agent's frozen cgroup (the same for every run of one state folder) and whether new
// pauses freeze; whatever that cgroup holds that `listed` (pid and start) does not name is let
// go, running, and its empty cgroups removed. Until it is called pauses use the tracer hold.
void use_freeze_group(const std::string& name, bool freeze_new,
                      const std::vector<std::pair<uint32_t, uint64_t>>& listed);

// The cgroup a process is to go back to once its freeze is let go; empty where new pauses do not
// freeze.
std::string freeze_origin(uint32_t pid);

// Begins holding the process, which the caller has just stopped (SIGSTOP through `pidfd`, a
// pidfd of the process, checked to have started at `start`): waits until it is taken (or a
// short while); `pause_hold` tells how it went. The pidfd stays the caller's.
void hold_pause(uint32_t pid, uint64_t start, int pidfd);

// Waits (2 s at the most) until every pause begun before is held as `pause_hold` will say: a
// freeze is carried out after `hold_pause` returns. Called off every lock the pauses are asked
// under.
void settle_holds();

// Stops holding the process: it is left stopped when `leave_stopped` (the agent forgets it),
// else it may run at the next SIGCONT, which the caller sends. A frozen one goes back into
// `origin` (empty: the cgroup it was taken from in this run). Waits until it is let go; where a
// frozen one went.
PutBack let_go_pause(uint32_t pid, uint64_t start, bool leave_stopped,
                     const std::string& origin = {});

// Lets a process the caller has just sent SIGKILL out of the freeze, so that it ends.
void end_pause(uint32_t pid, uint64_t start);

enum class HoldKind {
  none,           // not held: never taken, let go, or ended
  taking,         // stopped, and being taken
  frozen,         // in the agent's frozen cgroup: nothing lifts it but a release
  traced,         // held as its tracer: no SIGCONT lifts the stop
  stopped_again,  // another program traces it (or tracing is refused): stopped again whenever
                  // it is found running
};
// How the process is held now.
HoldKind pause_hold(uint32_t pid, uint64_t start);

// Whether the process runs: it is neither stopped, nor stopped by a tracer, nor ended.
bool process_runs(uint32_t pid);

}  // namespace brevant::platform::linux_backend
