// The benchmarks that pause real processes run only as the first process of a PID namespace of
// their own, so they see and touch nothing but their own children.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace brevant {

// Whether this process is pid 1 of its namespace; if not, says how to run `program` and why.
inline bool runs_in_own_pid_namespace(const char* program, const char* name) {
  if (getpid() == 1) return true;
  std::fprintf(stderr, "%s pauses real processes: run it as unshare --pid --fork --mount-proc %s\n",
               name, program);
  return false;
}

}  // namespace brevant
