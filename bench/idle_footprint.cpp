// The idle cost of `brevant run --mode report --update off`: the built program runs for 60 s
// (or the seconds given) with a temporary state folder; then the CPU time of all its threads
// (the scheduler's run time, else utime plus stime) and its VmRSS are read from /proc. Goals: at
// most 1% of one core, at most 30 MB; the CPU time of each thread is printed too. Beside it, over
// the same seconds, a bare loop that only wakes every 4 ms, as the agent's start poller does:
// what the machine charges for the waking itself, which moves with its load. The agent's CPU
// time over the loop's is the figure to compare between runs; the goal is at most 1.3. Last, the
// time from the stop signal to the agent's exit: an idle agent must not make a stop wait for its
// next check. Run it in a PID namespace of its own, so the machine it watches is quiet:
//   unshare --pid --fork --mount-proc build/bench/bench_idle_footprint [seconds]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_cpu.h"
#include "support/running_agent.h"
#include "support/temp_folder.h"

using brevant::bench::cpu_seconds;
using brevant::bench::thread_cpu;

namespace {

// A child that does nothing but wake every 4 ms, like the agent's start poller when no process
// starts; the caller ends it.
pid_t start_bare_loop() {
  pid_t child = fork();
  if (child == 0) {
    const timespec period{0, 4'000'000};
    for (;;) clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
  }
  return child;
}

void end_bare_loop(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  // Started first, so it holds none of the agent's pipes.
  pid_t bare = start_bare_loop();
  if (bare < 0) {
    std::fprintf(stderr, "the bare loop did not start\n");
    return 1;
  }
  brevant::testing::TempFolder folder;
  brevant::testing::RunningAgent agent(
      {"--state-dir", folder.path(), "run", "--mode", "report", "--update", "off"});
  if (!agent.wait_for_line("watching this machine")) {
    std::fprintf(stderr, "the agent did not start: %s\n", agent.err().c_str());
    end_bare_loop(bare);
    return 1;
  }
  // The first step's full refresh is start-up, not idling.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  double before = cpu_seconds(agent.pid());
  double bare_before = cpu_seconds(bare);
  auto threads_before = thread_cpu(agent.pid());
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = cpu_seconds(agent.pid()) - before;
  double bare_used = cpu_seconds(bare) - bare_before;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  end_bare_loop(bare);
  long rss = rss_kib(agent.pid());
  std::printf("idle over %.1f s: CPU %.3f s (%.2f%% of one core), VmRSS %.1f MB\n", elapsed, used,
              100.0 * used / elapsed, static_cast<double>(rss) / 1024.0);
  std::printf("bare 4 ms loop over the same seconds: CPU %.3f s (%.2f%% of one core)\n", bare_used,
              100.0 * bare_used / elapsed);
  if (bare_used > 0) std::printf("agent / bare loop: %.2f\n", used / bare_used);
  auto threads_after = thread_cpu(agent.pid());
  for (std::size_t i = 0; i < threads_after.size() && i < threads_before.size(); ++i) {
    std::printf("  %-16s %.3f s\n", threads_after[i].first.c_str(),
                threads_after[i].second - threads_before[i].second);
  }
  auto asked = std::chrono::steady_clock::now();
  int status = agent.stop(SIGINT);
  std::printf("stopped %.0f ms after SIGINT\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                  .count());
  return status == 0 ? 0 : 1;
}
