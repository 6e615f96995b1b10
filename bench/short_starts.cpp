// How many very short-lived shells the process-start poller sees: 300 shells (or the count
// given) that each live about a millisecond are started one after another, 10 ms apart, while
// the real poller runs in-process; a shell counts as seen when its start reaches the poller's
// job channel. The 4 ms period bounds what can be seen: a shell that starts and ends between two
// passes is missed. The shells' mean life, from their start until they are collected, is
// printed beside the count. Run it in a PID namespace of its own, so the machine it watches is
// quiet:   unshare --pid --fork --mount-proc build/bench/bench_short_starts [count [loops]]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win/win.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

// Starts a shell that counts to `loops` and ends; its pid, or -1.
pid_t start_short_shell(int loops) {
  std::string script = "i=0; while [ $i -lt " + std::to_string(loops) + " ]; do i=$((i+1)); done";
  std::vector<std::string> words = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (getpid() != 1) {
    std::fprintf(stderr, "run it as: unshare --pid --fork --mount-proc %s [count [loops]]\n",
                 argv[0]);
    return 2;
  }
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  int loops = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  auto [jobs, starts] = brevant::make_channel<brevant::ProcessStart>();
  std::atomic<bool> stop{false};
  std::thread poller([&jobs, &stop] { brevant::poll_process_starts(jobs, stop); });
  std::this_thread::sleep_for(200ms);  // the poller's first enumeration

  std::set<uint32_t> shells;
  double lived_ms = 0;
  for (int i = 0; i < count; ++i) {
    auto started = std::chrono::steady_clock::now();
    pid_t pid = start_short_shell(loops);
    if (pid <= 0) continue;
    waitpid(pid, nullptr, 0);
    lived_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    shells.insert(static_cast<uint32_t>(pid));
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // the last lookups
  stop = true;
  poller.join();

  std::size_t seen = 0;
  while (auto start = starts.try_recv()) {
    if (shells.erase(start->pid) > 0) ++seen;
  }
  std::size_t started = seen + shells.size();
  std::printf("shells seen: %zu of %zu (mean life %.2f ms)\n", seen, started,
              started > 0 ? lived_ms / static_cast<double>(started) : 0.0);
  return 0;
}
