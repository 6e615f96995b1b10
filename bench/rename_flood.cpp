// The CPU the agent spends while anyone floods one processor with task records: a thread renames
// itself without pause (each rename writes a record, so that processor's record buffer is
// written over between two of the start poller's looks, and every look loses records). The
// built program runs `run --mode report --update off` with a temporary state folder; over 10 s
// (or the seconds given) each, the CPU time of all its threads is read from /proc: quiet, during
// a flood paced at 100 renames a millisecond (the buffer keeps up), and during a flood at full
// speed. The cost must stay bounded under a lasting flood, not grow with its rate. Run it in a
// PID namespace of its own, so the processes the agent compares are only the benchmark's:
//   unshare --pid --fork --mount-proc build/bench/bench_rename_flood [seconds [program]]
// `program` runs another build of brevant (the figures before a change).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "process_cpu.h"
#include "settled_agent.h"

using brevant::bench::cpu_seconds;

namespace {

int last_allowed_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

// Renames the calling thread on processor `cpu` until `stop`, at most `per_ms` times a
// millisecond (0: as fast as it can); the number of renames.
unsigned long flood(int cpu, unsigned per_ms, const std::atomic<bool>& stop) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  auto start = std::chrono::steady_clock::now();
  unsigned long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (per_ms != 0) {
      auto due = start + std::chrono::microseconds(n * 1000 / per_ms);
      if (std::chrono::steady_clock::now() < due) continue;
    }
    prctl(PR_SET_NAME, n % 2 ? "flood-a" : "flood-b", 0, 0, 0);
    ++n;
  }
  return n;
}

struct Phase {
  const char* label;
  bool flooded;
  unsigned per_ms;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string program = argc > 2 ? argv[2] : BREVANT_BINARY;
  int cpu = last_allowed_processor();
  brevant::bench::SettledAgent settled(program);
  if (!settled.settle()) return 1;
  brevant::testing::RunningAgent& agent = settled.agent();
  std::printf("%s, flood on processor %d, %d s each\n", program.c_str(), cpu, seconds);
  for (const Phase& phase : {Phase{"quiet", false, 0}, Phase{"flood, 100 renames/ms", true, 100},
                             Phase{"flood, full speed", true, 0}}) {
    std::atomic<bool> stop{false};
    unsigned long renames = 0;
    std::thread flooder;
    if (phase.flooded) flooder = std::thread([&] { renames = flood(cpu, phase.per_ms, stop); });
    double before = cpu_seconds(agent.pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double used = cpu_seconds(agent.pid()) - before;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    if (flooder.joinable()) flooder.join();
    std::printf("  %-24s agent CPU %.3f s over %.1f s (%.2f%% of one core)", phase.label, used,
                elapsed, 100.0 * used / elapsed);
    if (phase.flooded) std::printf(", %.0f renames/ms", static_cast<double>(renames) / elapsed / 1000);
    std::printf("\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the agent settles between phases
  }
  return agent.stop(SIGINT) == 0 ? 0 : 1;
}
