// What a crowd of processes adds to the agent's cost of following starts, and how soon it acts
// on a start that comes right after a burst of them.
//
// Cost: for each source of starts (BREVANT_STARTS_FROM: the tracepoints, the task records, the
// listing of /proc alone) the built program runs `run --mode report --update off`; a loop makes
// 50 processes a second (or the rate given) for 10 s (or the seconds given), first processes that
// end at once, then processes that run a short program (/bin/true); the agent's CPU time (all its
// threads, from /proc) is read over each, beside a handful of processes and then beside 3,000
// sleeping ones (or the number given), each running a program of its own (sleep). The crowd may
// add at most 5 points of a core with the tracepoints or the task records; the listing is
// measured only.
//
// Answer: the agent runs in pause mode, then in kill mode; four churners make 5,000 short-lived
// processes within about 2 s, and right after them a web server look-alike starts a
// download-and-run shell, timed from the moment the shell runs its own program until it is
// paused (state T) or ended. Goal: within 0.5 s.
//
// The agent pauses and ends real processes: run it as the first process of a PID namespace of
// its own, so it sees and touches only the benchmark's:
//   unshare --pid --fork --mount-proc build/bench/bench_crowd_starts [seconds [crowd [rate
//   [program]]]]
// `program` runs another build of brevant (the figures before a change).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pid_namespace_guard.h"
#include "process_cpu.h"
#include "settled_agent.h"
#include "support/hostile_child.h"
#include "support/running_agent.h"
#include "support/temp_folder.h"

extern char** environ;

using brevant::bench::cpu_seconds;
using namespace std::chrono_literals;

namespace {

constexpr int kBurst = 5000;
constexpr int kChurners = 4;
constexpr auto kActWithin = 500ms;

pid_t spawn(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  std::vector<std::string> copy = words;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, copy[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// `count` processes running `sleep` (a program of their own), ended at the end of the scope.
class SleepingCrowd {
 public:
  explicit SleepingCrowd(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = spawn({"/bin/sleep", "3600"});
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~SleepingCrowd() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Makes `rate` processes a second for `seconds`: each ends at once, or runs /bin/true.
void start_loop(int rate, int seconds, bool runs_program) {
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < rate * seconds; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1'000'000LL / rate));
    pid_t pid = runs_program ? spawn({"/bin/true"}) : fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
}

double measure_loop(brevant::testing::RunningAgent& agent, int rate, int seconds,
                    bool runs_program) {
  double before = cpu_seconds(agent.pid());
  auto start = std::chrono::steady_clock::now();
  start_loop(rate, seconds, runs_program);
  double used = cpu_seconds(agent.pid()) - before;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * used / elapsed;
}

// The cost figures of one source; false when the agent did not start.
bool measure_source(const std::string& program, const char* source, int seconds, int crowd_size,
                    int rate) {
  using brevant::bench::SettledAgent;
  SettledAgent settled(program, SettledAgent::starts_from(source));
  if (!settled.settle()) return false;
  settled.print_source(source);
  brevant::testing::RunningAgent& agent = settled.agent();
  double figures[2][2] = {};  // [crowd][runs a program]
  for (int crowded = 0; crowded < 2; ++crowded) {
    std::optional<SleepingCrowd> crowd;
    if (crowded) {
      crowd.emplace(crowd_size);
      std::this_thread::sleep_for(3s);  // the agent has taken the crowd in
    }
    double rest_before = cpu_seconds(agent.pid());
    std::this_thread::sleep_for(2s);
    double at_rest = 100.0 * (cpu_seconds(agent.pid()) - rest_before) / 2.0;
    for (int runs = 0; runs < 2; ++runs) {
      figures[crowded][runs] = measure_loop(agent, rate, seconds, runs == 1);
      std::printf("  %-22s %-36s %6.2f%% of one core\n",
                  crowded ? (std::to_string(crowd->size()) + " sleeping").c_str() : "a handful",
                  runs ? "starts running /bin/true" : "starts ending at once",
                  figures[crowded][runs]);
      std::fflush(stdout);
    }
    std::printf("  %-22s %-36s %6.2f%% of one core\n",
                crowded ? (std::to_string(crowd->size()) + " sleeping").c_str() : "a handful",
                "at rest", at_rest);
  }
  for (int runs = 0; runs < 2; ++runs) {
    std::printf("  the crowd adds %+.2f points (%s)\n", figures[1][runs] - figures[0][runs],
                runs ? "starts running /bin/true" : "starts ending at once");
  }
  std::fflush(stdout);
  return agent.stop(SIGINT) == 0;
}

// One churner: `count` processes that each run /bin/true, as fast as they go.
pid_t churner(int count) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int i = 0; i < count; ++i) {
    pid_t child = spawn({"/bin/true"});
    if (child > 0) waitpid(child, nullptr, 0);
  }
  _exit(0);
}

// A shell started right after a burst of short-lived starts, in `mode`; false when the agent
// did not start.
bool answer_after_burst(const std::string& program, const std::string& mode) {
  brevant::testing::TempFolder folder;
  brevant::testing::RunningAgent agent(
      {"--state-dir", folder.path(), "run", "--mode", mode, "--update", "off"}, {}, program);
  if (!agent.wait_for_line("watching this machine")) return false;
  std::this_thread::sleep_for(6s);
  auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> churners;
  for (int i = 0; i < kChurners; ++i) churners.push_back(churner(kBurst / kChurners));
  for (pid_t pid : churners) waitpid(pid, nullptr, 0);
  double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  brevant::testing::HostileChild server;
  std::optional<pid_t> shell = server.shell_pid(5s);
  auto running = std::chrono::steady_clock::now();
  bool acted = false;
  if (shell) {
    acted = mode == "kill" ? brevant::testing::wait_until_gone(*shell, 10s)
                           : brevant::testing::wait_for_state(*shell, 'T', 10s);
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - running).count();
  std::printf("  %-6s %d starts in %.2f s, then the shell: %s %.1f ms after it ran (%s)\n",
              mode.c_str(), kBurst, burst_s, mode == "kill" ? "ended" : "paused", ms,
              !acted      ? "not within 10 s"
              : ms <= 500 ? "within 0.5 s"
                          : "LATE");
  std::fflush(stdout);
  return agent.stop(SIGINT) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!brevant::runs_in_own_pid_namespace(argv[0], "bench_crowd_starts")) return 2;
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int crowd_size = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3000;
  int rate = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
  std::string program = argc > 4 ? argv[4] : BREVANT_BINARY;
  std::printf("%s, %d starts a second for %d s, a crowd of %d\n", program.c_str(), rate, seconds,
              crowd_size);
  bool all = true;
  for (const char* source : {"tracepoints", "task-records", "listing"}) {
    all = measure_source(program, source, seconds, crowd_size, rate) && all;
  }
  std::printf(" a shell right after a burst of starts\n");
  for (const char* mode : {"pause", "kill"}) all = answer_after_burst(program, mode) && all;
  return all ? 0 : 1;
}
