// The ground of the paused-case and owner-command tests: a state folder, the fake platform with
// a process table, and an acting watch state that keeps its files in the folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"
#include "watch/state/watch_state.h"

namespace brevant::testing {

class PausedWorld : public ::testing::Test {
 protected:
  PausedWorld() {
    state = new_watch_context(nullptr, true, std::string(64, '0'), 0, "c:\\windows\\");
    state.state_folder = dir.path();
  }

  // A running program started by pid 1, suspended `suspended` times; its start is derived from
  // the pid.
  void run(uint32_t pid, std::string name = "tool.exe", std::string path = "C:\\tools\\tool.exe",
           int suspended = 1) {
    fake.processes.add(fakes::FakeProcess{.pid = pid,
                                          .parent = 1,
                                          .name = std::move(name),
                                          .path = std::move(path),
                                          .start = start_of(pid),
                                          .suspend_count = suspended});
  }
  static uint64_t start_of(uint32_t pid) { return 133000000000000000ull + pid; }
  static ProcessPair pair(uint32_t pid) { return {pid, start_of(pid)}; }

  std::string paused_file() const { return dir.read("kestrane-paused.json"); }
  std::vector<Json> results() { return take_results(state); }

  fakes::FakePlatform fake;
  TempFolder dir;
  WatchState state;
};

}  // namespace brevant::testing
