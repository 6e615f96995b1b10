// Starts the built brevant program in the background (normally `run`), reads what it prints as
// it prints it, and ends it: the helper of every test that lets the agent run for a while.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/run_cli.h"

namespace brevant::testing {

class RunningAgent {
 public:
  // Starts the program (the built brevant, or another build of it) with the arguments; standard
  // input is empty.
  explicit RunningAgent(const std::vector<std::string>& args, const CliOptions& options = {},
                        const std::string& program = BREVANT_BINARY);
  // Ends the program (SIGKILL) when it still runs, and reaps it; then thaws and removes the
  // cgroups its pauses froze in (of the `--state-dir` its arguments name).
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output containing `text` that arrives within `limit` (lines
  // already printed count); nothing when none came in time or the program closed its output.
  std::optional<std::string> wait_for_line(
      std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends the signal and waits up to `limit` for the program to end: its exit status, or -1
  // when it ended by a signal or is still running (then it is ended with SIGKILL).
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Everything printed so far.
  std::string out();
  std::string err();

 private:
  void read_outputs(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::string state_folder_;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool out_closed_ = false;
  std::thread reader_;
};

}  // namespace brevant::testing
