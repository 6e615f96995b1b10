// The CPU the agent spends while anyone floods one processor with renames: a thread renames itself
// without pause. Where the kernel records names given, each rename writes a task record, so that
// processor's record buffer is written over between two of the start poller's looks and every
// look loses records; the exec tracepoint records none. A crowd of sleeping processes (3,000, or
// the number given) stands beside it, as any user may make, so a cost that grows with the
// processes shows. For each source of starts the agent may use (BREVANT_STARTS_FROM: the
// tracepoints, the task records, the listing of /proc alone), the built program runs
// `run --mode report --update off` with a temporary state folder; over 10 s (or the seconds given)
// each, the CPU time of all its threads is read from /proc: quiet, during a flood paced at 100
// renames a millisecond, and during a flood at full speed. The cost must stay bounded under a
// lasting flood, not grow with its rate. Run it in a PID namespace of its own, so the processes
// the agent compares are only the benchmark's:
//   unshare --pid --fork --mount-proc build/bench/bench_rename_flood [seconds [crowd [program]]]
// `program` runs another build of brevant (the figures before a change; a build that knows no
// sources uses its own whatever the variable says).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "settled_agent.h"
#include "support/rename_flood.h"

using brevant::bench::cpu_seconds;

namespace {

// Renames the calling thread on processor `cpu` until `stop`, at most `per_ms` times a
// millisecond (0: as fast as it can); the number of renames.
unsigned long flood(int cpu, unsigned per_ms, const std::atomic<bool>& stop) {
  brevant::testing::OnOneProcessor pinned(cpu);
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

// `count` sleeping processes, each blocked on a pipe until the crowd ends.
class Crowd {
 public:
  explicit Crowd(int count) {
    int hold[2];
    if (pipe(hold) != 0) return;
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(hold[1]);
        char byte;
        while (read(hold[0], &byte, 1) < 0) {
        }
        _exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    close(hold[0]);
    release_ = hold[1];
  }
  ~Crowd() {
    if (release_ >= 0) close(release_);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
  int release_ = -1;
};

// The phases for an agent that reads its starts from `source`; false when it did not start.
bool measure(const std::string& program, const char* source, int cpu, int seconds) {
  using brevant::bench::SettledAgent;
  SettledAgent settled(program, SettledAgent::starts_from(source));
  if (!settled.settle()) return false;
  settled.print_source(source);
  brevant::testing::RunningAgent& agent = settled.agent();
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
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the agent settles between phases
  }
  return agent.stop(SIGINT) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int crowd_size = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3000;
  std::string program = argc > 3 ? argv[3] : BREVANT_BINARY;
  int cpu = brevant::testing::last_allowed_processor();
  Crowd crowd(crowd_size);
  std::printf("%s, %zu sleeping processes, flood on processor %d, %d s each\n", program.c_str(),
              crowd.size(), cpu, seconds);
  bool all = true;
  for (const char* source : {"tracepoints", "task-records", "listing"}) {
    all = measure(program, source, cpu, seconds) && all;
  }
  return all ? 0 : 1;
}
