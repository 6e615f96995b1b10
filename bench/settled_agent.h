// The agent as the CPU benchmarks run it: `run --mode report --update off` with a temporary
// state folder, measured only once its first step is behind it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/running_agent.h"
#include "support/temp_folder.h"

namespace brevant::bench {

class SettledAgent {
 public:
  // Starts `program` (a build of brevant) in report mode, with the variables of `options`.
  explicit SettledAgent(const std::string& program, const testing::CliOptions& options = {})
      : agent_({"--state-dir", folder_.path(), "run", "--mode", "report", "--update", "off"},
               options, program) {}

  // Waits for the agent's welcome, then for its first step's full refresh, which is start-up,
  // not what is measured; false (said on standard error) when it did not start.
  bool settle() {
    if (!agent_.wait_for_line("watching this machine")) {
      std::fprintf(stderr, "the agent did not start: %s\n", agent_.err().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    return true;
  }

  testing::RunningAgent& agent() { return agent_; }

 private:
  testing::TempFolder folder_;
  testing::RunningAgent agent_;
};

}  // namespace brevant::bench
