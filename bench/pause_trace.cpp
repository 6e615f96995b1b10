// Where a responder's time goes between a hostile shell starting and its pause: the real watch
// session runs in pause mode as in bench_pause_latency, under a platform that passes every call
// on to the real one and notes, per thread and with the time, the calls that mark the steps:
//   - the poller reading the shell's command line: the start is about to be sent to the
//     responders (the last such read before the pause counts);
//   - a responder asking for the system word: it holds the watch-state lock and judges the job;
//   - a responder suspending the shell: the pause;
//   - the run loop's watch steps, and its file writes, renames and folder flushes;
//   - the run loop asking for the system word: its watch cycle starts, with the lock held. With
//     the state files written after the lock is let go, the hold ends at the step's first file
//     call after it (or the step's end when it writes none).
// For each shell it prints how long the start waited for a responder to hold the lock, how long
// the judging took, and whether a watch step held the lock meanwhile; then the steps' lock holds
// and the file calls made while holding it.
//
// It pauses real processes, so it runs only as the first process of a PID namespace of its own:
//   unshare --pid --fork --mount-proc build/bench/bench_pause_trace [count]
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process_flags.h"
#include "fakes/forwarding_files.h"
#include "pid_namespace_guard.h"
#include "platform/platform.h"
#include "support/frozen_groups.h"
#include "support/hostile_child.h"
#include "support/temp_folder.h"
#include "watch/watch.h"

using namespace brevant;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class Kind {
  poller_read,
  responder_judges,
  cycle_starts,
  suspend_called,
  suspend,
  file_call,
  step_start,
  step_end
};

struct Event {
  Clock::time_point at;
  Kind kind;
  std::string thread;
  uint32_t pid = 0;
  double took_ms = 0;
  std::string what;
};

std::mutex events_mutex;
std::vector<Event> events;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void note(Kind kind, uint32_t pid = 0, double took_ms = 0, std::string what = {}) {
  Event event{Clock::now(), kind, thread_name(), pid, took_ms, std::move(what)};
  std::lock_guard<std::mutex> hold(events_mutex);
  events.push_back(std::move(event));
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

class TracedSystem : public platform::System {
 public:
  explicit TracedSystem(platform::System& real) : real_(real) {}
  std::string_view system_word() override {
    std::string thread = thread_name();
    if (thread.starts_with("brevant-respond")) note(Kind::responder_judges);
    if (thread.starts_with("bench-steps")) note(Kind::cycle_starts);
    return real_.system_word();
  }
  char path_separator() override { return real_.path_separator(); }
  std::string_view default_program_data() override { return real_.default_program_data(); }
  uint32_t own_pid() override { return real_.own_pid(); }
  std::optional<std::string> own_path() override { return real_.own_path(); }
  bool is_administrator() override { return real_.is_administrator(); }
  void install_stop_handler(void (*handler)()) override { real_.install_stop_handler(handler); }
  void set_thread_name(std::string_view name) override { real_.set_thread_name(name); }
  bool prepare_standard_streams() override { return real_.prepare_standard_streams(); }

 private:
  platform::System& real_;
};

class TracedProcesses : public platform::Processes {
 public:
  explicit TracedProcesses(platform::Processes& real) : real_(real) {}
  std::optional<std::vector<platform::ProcessRow>> list_rows() override {
    return real_.list_rows();
  }
  std::optional<std::vector<uint32_t>> list_pids() override { return real_.list_pids(); }
  bool pids_unchanged() override { return real_.pids_unchanged(); }
  std::vector<uint32_t> take_restarted() override { return real_.take_restarted(); }
  std::optional<std::vector<platform::ProcessFork>> take_forks() override {
    return real_.take_forks();
  }
  void wait_for_starts(std::chrono::milliseconds most) override { real_.wait_for_starts(most); }
  std::string starts_read_from() override { return real_.starts_read_from(); }
  platform::ImageAndStart image_and_start(uint32_t pid) override {
    return real_.image_and_start(pid);
  }
  std::optional<uint32_t> parent_pid(uint32_t pid) override { return real_.parent_pid(pid); }
  std::optional<std::string> command_line(uint32_t pid) override {
    auto line = real_.command_line(pid);
    if (thread_name() == "brevant-starts") note(Kind::poller_read, pid);
    return line;
  }
  platform::ProcessActionResult suspend(uint32_t pid, uint64_t start) override {
    note(Kind::suspend_called, pid);
    auto result = real_.suspend(pid, start);
    note(Kind::suspend, pid);
    return result;
  }
  platform::ProcessActionResult resume(uint32_t pid, uint64_t start) override {
    return real_.resume(pid, start);
  }
  platform::PauseHold keep_suspended(uint32_t pid, uint64_t start) override {
    return real_.keep_suspended(pid, start);
  }
  void leave_suspended(uint32_t pid, uint64_t start) override {
    real_.leave_suspended(pid, start);
  }
  platform::ProcessActionResult terminate(uint32_t pid, uint64_t start,
                                          uint32_t exit_code) override {
    return real_.terminate(pid, start, exit_code);
  }

 private:
  platform::Processes& real_;
};

// Times the calls that write to disk; passes everything else on.
class TracedFiles : public brevant::testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  template <class Call>
  auto timed(const char* what, const std::string& path, Call call) {
    auto from = Clock::now();
    auto result = call();
    note(Kind::file_call, 0, ms_between(from, Clock::now()),
         std::string(what) + " " + path.substr(path.rfind('/') + 1));
    return result;
  }
  Status write_file(const std::string& path, std::string_view bytes, bool sync) override {
    return timed("write", path, [&] { return inner_.write_file(path, bytes, sync); });
  }
  Status append_file(const std::string& path, std::string_view bytes) override {
    return timed("append", path, [&] { return inner_.append_file(path, bytes); });
  }
  Status rename(const std::string& from, const std::string& to) override {
    return timed("rename", to, [&] { return inner_.rename(from, to); });
  }
  Status sync_folder(const std::string& path) override {
    return timed("sync-folder", path, [&] { return inner_.sync_folder(path); });
  }
  Status sync_file(const std::string& path) override {
    return timed("sync-file", path, [&] { return inner_.sync_file(path); });
  }
  Status remove_file(const std::string& path) override {
    return timed("remove", path, [&] { return inner_.remove_file(path); });
  }
  Status keep_program_file(const std::string& program, const std::string& old) override {
    return timed("keep_program_file", old, [&] { return inner_.keep_program_file(program, old); });
  }
};

// The run loop's work beside the responders, on a thread named so its calls can be told apart.
void run_steps(WatchSession& session, std::atomic<bool>& done) {
  pthread_setname_np(pthread_self(), "bench-steps");
  while (!done) {
    note(Kind::step_start);
    std::vector<Json> cases = watch_step(session);
    note(Kind::step_end);
    {
      auto state = session.state->lock();
      if (!state.poisoned()) remember_reported(*state, cases, unix_now());
    }
    wait_for_next_step(session);
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void print_figures(const char* label, const std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("  %-44s none\n", label);
    return;
  }
  std::printf("  %-44s n %4zu  p50 %6.2f  p90 %6.2f  p99 %6.2f  max %6.2f ms\n", label, ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99),
              *std::max_element(ms.begin(), ms.end()));
}

struct Interval {
  Clock::time_point from, to;
};

// How long [from, to] overlaps the intervals.
double overlap_ms(const std::vector<Interval>& intervals, Clock::time_point from,
                  Clock::time_point to) {
  double total = 0;
  for (const Interval& interval : intervals) {
    auto a = std::max(from, interval.from), b = std::min(to, interval.to);
    if (a < b) total += ms_between(a, b);
  }
  return total;
}

void analyse() {
  std::vector<Interval> steps;
  std::vector<double> step_ms, step_file_ms, hold_ms, until_files_ms;
  // The cycle's start and its first file call, when one came.
  Clock::time_point cycle_from{}, first_file{};
  bool in_cycle = false, filed = false;
  std::map<std::string, std::vector<double>> file_calls;
  Clock::time_point step_from{};
  double step_files = 0;
  // The last poller read of each pid, and each responder's latest judging start.
  std::map<uint32_t, Clock::time_point> read_at;
  std::map<std::string, Clock::time_point> judging_since;
  std::vector<double> waited, judged, total, wait_in_step, wait_outside_step, until_call, call;
  std::map<std::string, Clock::time_point> called_at;
  std::map<std::string, double> responder_files;
  std::map<std::string, std::vector<double>> responder_calls;
  std::vector<double> files_before_call;
  for (const Event& event : events) {
    switch (event.kind) {
      case Kind::step_start:
        step_from = event.at;
        step_files = 0;
        break;
      case Kind::cycle_starts:
        cycle_from = event.at;
        in_cycle = true;
        filed = false;
        break;
      case Kind::step_end:
        if (in_cycle) {
          hold_ms.push_back(ms_between(cycle_from, event.at));
          until_files_ms.push_back(ms_between(cycle_from, filed ? first_file : event.at));
          in_cycle = false;
        }
        steps.push_back({step_from, event.at});
        step_ms.push_back(ms_between(step_from, event.at));
        step_file_ms.push_back(step_files);
        break;
      case Kind::file_call:
        if (event.thread.starts_with("brevant-respond")) {
          responder_files[event.thread] += event.took_ms;
          responder_calls[event.what.substr(0, event.what.find(' '))].push_back(event.took_ms);
        }
        if (event.thread.starts_with("bench-steps")) {
          step_files += event.took_ms;
          if (in_cycle && !filed) {
            filed = true;
            first_file = event.at - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(event.took_ms));
          }
          file_calls[event.what.substr(0, event.what.find(' '))].push_back(event.took_ms);
        }
        break;
      case Kind::poller_read:
        read_at[event.pid] = event.at;
        break;
      case Kind::responder_judges:
        judging_since[event.thread] = event.at;
        responder_files[event.thread] = 0;
        break;
      case Kind::suspend_called:
        called_at[event.thread] = event.at;
        files_before_call.push_back(responder_files[event.thread]);
        break;
      case Kind::suspend:
        if (!event.thread.starts_with("brevant-respond")) break;
        if (!read_at.contains(event.pid) || !judging_since.contains(event.thread)) break;
        waited.push_back(ms_between(read_at[event.pid], judging_since[event.thread]));
        judged.push_back(ms_between(judging_since[event.thread], event.at));
        if (called_at.contains(event.thread)) {
          until_call.push_back(ms_between(judging_since[event.thread], called_at[event.thread]));
          call.push_back(ms_between(called_at[event.thread], event.at));
        }
        total.push_back(ms_between(read_at[event.pid], event.at));
        break;
    }
  }
  // Whether a step held the lock while each start waited: the waits are matched again now that
  // every step interval is known.
  std::map<std::string, Clock::time_point> since;
  std::map<uint32_t, Clock::time_point> read;
  for (const Event& event : events) {
    if (event.kind == Kind::poller_read) read[event.pid] = event.at;
    if (event.kind == Kind::responder_judges) since[event.thread] = event.at;
    if (event.kind != Kind::suspend || !event.thread.starts_with("brevant-respond")) continue;
    if (!read.contains(event.pid) || !since.contains(event.thread)) continue;
    double in_step = overlap_ms(steps, read[event.pid], since[event.thread]);
    double wait = ms_between(read[event.pid], since[event.thread]);
    if (in_step > 0) {
      wait_in_step.push_back(wait);
    } else {
      wait_outside_step.push_back(wait);
    }
  }
  std::printf("responder pauses (from the poller's read of the start):\n");
  print_figures("start read until a responder judges it", waited);
  print_figures("  ... while a watch step ran", wait_in_step);
  print_figures("  ... with no watch step running", wait_outside_step);
  print_figures("judging until the suspend returned", judged);
  print_figures("  ... until the suspend is called", until_call);
  print_figures("  ... of which file calls", files_before_call);
  for (const auto& [what, ms] : responder_calls) print_figures(("    " + what).c_str(), ms);
  print_figures("  ... the suspend (the stop, then its hold)", call);
  print_figures("start read until suspended", total);
  std::printf("watch steps:\n");
  print_figures("whole step (refresh, cycle, file writes)", step_ms);
  print_figures("file calls within one step", step_file_ms);
  print_figures("cycle from its start to the step's end", hold_ms);
  print_figures("cycle until its first file call or the end", until_files_ms);
  for (const auto& [what, ms] : file_calls) print_figures(("  " + what).c_str(), ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (!runs_in_own_pid_namespace(argv[0], "bench_pause_trace")) return 2;
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const platform::Platform& real = platform::native();
  TracedSystem system(*real.system);
  TracedProcesses processes(*real.processes);
  TracedFiles files(*real.files);
  platform::Platform traced = real;
  traced.system = &system;
  traced.processes = &processes;
  traced.files = &files;
  platform::ScopedPlatform installed(traced);
  events.reserve(200000);

  testing::TempFolder folder;
  learn_hours = 0;
  WatchSession session =
      start_watch_session(folder.path(), std::string(64, '0'), "pause", false, false, 20, {});
  std::atomic<bool> done{false};
  std::thread loop([&] { run_steps(session, done); });
  std::this_thread::sleep_for(200ms);

  int missed = 0;
  for (int i = 0; i < count; ++i) {
    testing::HostileChild child;
    auto shell = child.shell_pid(5s);
    if (!shell || !testing::wait_for_state(*shell, 'T', 5s)) ++missed;
  }
  done = true;
  stop_requested = true;
  loop.join();
  // What the pauses froze is let go, or the namespace could not end.
  testing::remove_pause_groups(folder.path());
  {
    std::lock_guard<std::mutex> hold(events_mutex);
    std::printf("%d children, %d not paused within 5 s\n", count, missed);
    analyse();
  }
  std::fflush(stdout);
  std::_Exit(0);
}
