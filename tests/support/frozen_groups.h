// The agent's frozen cgroups as a test sees them: whether a process sits frozen in one, and their
// removal at a test's end (every process in them moved out, thawed, to the hierarchy's root),
// since a frozen process outlives the test's SIGKILL and would keep its PID namespace from ending.
#pragma once

#include <sys/types.h>

#include <string>

namespace brevant::testing {

// Whether the process sits in a cgroup told to freeze, of any freezer hierarchy the machine
// mounts.
bool in_frozen_cgroup(pid_t pid);

// Ends the process, also where it sits frozen: a frozen process takes its SIGKILL only once
// thawed, so it is moved out to its hierarchy's root first.
void end_process(pid_t pid);

// Thaws and removes the cgroups the agent's pauses of this state folder freeze in.
void remove_pause_groups(const std::string& state_folder);

// Removes them at the end of its scope.
class PauseGroupsRemoved {
 public:
  explicit PauseGroupsRemoved(std::string state_folder) : folder_(std::move(state_folder)) {}
  ~PauseGroupsRemoved() { remove_pause_groups(folder_); }
  PauseGroupsRemoved(const PauseGroupsRemoved&) = delete;
  PauseGroupsRemoved& operator=(const PauseGroupsRemoved&) = delete;

 private:
  std::string folder_;
};

}  // namespace brevant::testing
