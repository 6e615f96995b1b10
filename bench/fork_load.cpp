// The CPU the agent spends while a shell script forks without pause: 2,000 rounds (or the count
// given), each a subshell of two commands, a subshell sent to the background and waited for, and
// a two-program pipeline: thousands of forks that never run a program of their own, and as many
// that do. The built program runs `run --mode report --update off` with a temporary state
// folder; the agent's CPU time (all its threads, from /proc) is read over the load and over as
// long a quiet stretch after it. Run it in a PID namespace of its own, so the processes the
// agent sees are only the benchmark's:
//   unshare --pid --fork --mount-proc build/bench/bench_fork_load [rounds [program]]
// `program` runs another build of brevant (the figures before a change).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "settled_agent.h"

extern char** environ;

using brevant::bench::cpu_seconds;

namespace {

// Runs the load; false when the shell could not be started or failed.
bool run_load(int rounds) {
  std::string script = "i=0; while [ $i -lt " + std::to_string(rounds) +
                       " ]; do (true; i=x); (true; true) & wait; echo $i | cat > /dev/null;"
                       " i=$((i+1)); done";
  std::vector<std::string> words = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::string program = argc > 2 ? argv[2] : BREVANT_BINARY;
  brevant::bench::SettledAgent settled(program);
  if (!settled.settle()) return 1;
  brevant::testing::RunningAgent& agent = settled.agent();
  std::printf("%s, %d rounds of forks\n", program.c_str(), rounds);

  double before = cpu_seconds(agent.pid());
  auto start = std::chrono::steady_clock::now();
  if (!run_load(rounds)) {
    std::fprintf(stderr, "the load failed\n");
    return 1;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double used = cpu_seconds(agent.pid()) - before;
  std::printf("  %-8s agent CPU %.3f s over %.1f s (%.2f%% of one core)\n", "load", used, elapsed,
              100.0 * used / elapsed);

  before = cpu_seconds(agent.pid());
  start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(1.0, elapsed)));
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  used = cpu_seconds(agent.pid()) - before;
  std::printf("  %-8s agent CPU %.3f s over %.1f s (%.2f%% of one core)\n", "after", used, elapsed,
              100.0 * used / elapsed);
  return agent.stop(SIGINT) == 0 ? 0 : 1;
}
