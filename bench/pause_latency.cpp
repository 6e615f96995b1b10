// How fast the real watch session pauses a hostile child on this machine: the session runs in
// pause mode in-process (a temporary state folder), 200 children that look like a web server
// starting a download-and-run shell are launched one after another, and each is timed from its
// launch until its shell shows state T in /proc/PID/stat. Goal: p99 at most 10 ms.
//
// The launch itself (the look-alike starting and its shell executing /bin/sh) takes the machine
// some time that no agent can shorten, so the part from the moment the shell is seen running its
// own program until it is paused is printed too.
//
// The session pauses real processes, so this runs only as the first process of a PID namespace
// of its own:   unshare --pid --fork --mount-proc build/bench/bench_pause_latency [count [bare]]
// With "bare", no session runs and only the launch is timed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process_flags.h"
#include "pid_namespace_guard.h"
#include "support/frozen_groups.h"
#include "support/hostile_child.h"
#include "support/temp_folder.h"
#include "watch/watch.h"

using namespace brevant;
using namespace std::chrono_literals;

namespace {

// The run loop's work beside the responders: steps and waits, the cases remembered.
void run_steps(WatchSession& session, std::atomic<bool>& done) {
  while (!done) {
    std::vector<Json> cases = watch_step(session);
    {
      auto state = session.state->lock();
      if (!state.poisoned()) remember_reported(*state, cases, unix_now());
    }
    wait_for_next_step(session);
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void print_figures(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", label,
              percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99), ms.back());
}

double ms_between(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The launch alone, with no session running: what the machine itself takes to start the
// look-alike and have its shell run /bin/sh. The agent cannot pause a shell sooner than this.
int time_bare_launches(int count) {
  std::vector<double> launches;
  for (int i = 0; i < count; ++i) {
    testing::HostileChild child;
    if (!child.shell_pid(5s)) continue;
    launches.push_back(ms_between(child.launched(), std::chrono::steady_clock::now()));
  }
  if (launches.empty()) return 1;
  std::printf("bare launch over %zu children, no session running:\n", launches.size());
  print_figures("launch until the shell runs", launches);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!runs_in_own_pid_namespace(argv[0], "bench_pause_latency")) return 2;
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (argc > 2 && std::string_view(argv[2]) == "bare") return time_bare_launches(count);
  testing::TempFolder folder;
  learn_hours = 0;
  WatchSession session =
      start_watch_session(folder.path(), std::string(64, '0'), "pause", false, false, 20, {});
  std::atomic<bool> done{false};
  std::thread loop([&] { run_steps(session, done); });
  std::this_thread::sleep_for(200ms);  // the poller's first enumeration

  std::vector<double> latencies, launches, after_launch;
  int missed = 0;
  for (int i = 0; i < count; ++i) {
    testing::HostileChild child;
    auto shell = child.shell_pid(5s);
    auto running = std::chrono::steady_clock::now();
    if (!shell || !testing::wait_for_state(*shell, 'T', 5s)) {
      ++missed;
      continue;
    }
    auto paused = std::chrono::steady_clock::now();
    latencies.push_back(ms_between(child.launched(), paused));
    launches.push_back(ms_between(child.launched(), running));
    after_launch.push_back(ms_between(running, paused));
  }
  done = true;
  stop_requested = true;
  loop.join();
  // What the pauses froze is let go, or the namespace could not end.
  testing::remove_pause_groups(folder.path());

  if (latencies.empty()) {
    std::printf("no child was paused (%d missed)\n", missed);
    return 1;
  }
  std::printf("pause latency over %zu children (%d not paused within 5 s):\n", latencies.size(),
              missed);
  print_figures("launch until paused", latencies);
  print_figures("launch until the shell runs", launches);
  print_figures("shell seen running until paused", after_launch);
  auto slow =
      std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 1000; });
  std::printf("  %ld above 1 s (paused by a watch cycle rather than a responder)\n",
              static_cast<long>(slow));
  std::fflush(stdout);
  // The session's threads still run: end without static destructors.
  std::_Exit(0);
}
