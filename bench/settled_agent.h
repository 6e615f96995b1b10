// The agent as the CPU benchmarks run it: `run --mode report --update off` with a temporary
// state folder, measured only once its first step is behind it.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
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

  // The options that keep the agent to one source of starts ("tracepoints", "task-records",
  // "listing"), as BREVANT_STARTS_FROM says.
  static testing::CliOptions starts_from(const char* source) {
    testing::CliOptions options;
    options.env["BREVANT_STARTS_FROM"] = source;
    return options;
  }
  // Prints the source asked for and the line in which the agent says what it reads its starts
  // from.
  void print_source(const char* source) {
    std::optional<std::string> said = agent_.wait_for_line("new processes are read from", {});
    std::printf(" source %s%s%s\n", source, said ? ": " : "", said ? said->c_str() : "");
  }

 private:
  testing::TempFolder folder_;
  testing::RunningAgent agent_;
};

}  // namespace brevant::bench
