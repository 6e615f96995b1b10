// Fake processes: an in-memory process table that can show what Linux cannot (the idle and
// system processes 0 and 4, a parent id that outlives its parent, a command line that appears
// late, queries that fail), and counts the queries made of it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace brevant::fakes {

struct FakeProcess {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string name{};  // the row's name
  std::string path{};
  uint64_t start = 0;
  // Nothing: the command line cannot be read.
  std::optional<std::string> command_line = std::string();
  // The parent id of the process's own basic information; `parent` when unset.
  std::optional<uint32_t> basic_parent{};
  // False: the process cannot be opened, so every per-process query fails.
  bool openable = true;
  // The first this many command-line reads give an empty text (a process still being set up).
  int blank_command_reads = 0;
  // The first this many image reads find the process still running its parent's program,
  // whose image is `pending_path`.
  int exec_pending_reads = 0;
  std::string pending_path{};
  std::string pending_command_line{};  // the command line while it runs its parent's program
  int suspend_count = 0;
  // Changed by a test that makes the process run another program (with its path and command
  // line, and `restart` where the backend would tell).
  platform::ExecMark exec_mark = 0;
};

struct FakeQuery {
  std::string kind;  // "image", "parent", "command_line"
  uint32_t pid = 0;
};

class FakeProcesses final : public platform::Processes {
 public:
  // Adds a process, or replaces the one with the same pid. Rows are listed in the order added.
  void add(FakeProcess process);
  void remove(uint32_t pid);
  // Changes a process in place; false when there is none.
  bool update(uint32_t pid, const std::function<void(FakeProcess&)>& change);
  std::optional<FakeProcess> get(uint32_t pid);

  // Every query of one kind so far, in order, by pid.
  std::vector<uint32_t> queries(const std::string& kind);
  std::vector<FakeQuery> all_queries();  // in the order they were made
  void clear_queries();
  // Pids ended by `terminate`, with the exit codes asked for.
  std::vector<std::pair<uint32_t, uint32_t>> terminated();

  std::optional<std::vector<platform::ProcessRow>> list_rows() override;
  std::optional<std::vector<uint32_t>> list_pids() override;
  bool pids_unchanged() override { return claim_unchanged.load(); }
  std::vector<uint32_t> take_restarted() override;
  // Says at the next `take_restarted` that the process began anew (it executed another program,
  // or its id went to a new process).
  void restart(uint32_t pid);
  std::optional<std::vector<platform::ProcessFork>> take_forks() override;
  // Counts the waits; with `starts_wake_at_once` each ends at once, as a storm of programs
  // started would end it, else it takes its whole time on the clock.
  void wait_for_starts(std::chrono::milliseconds most) override {
    ++waits;
    if (!starts_wake_at_once) Processes::wait_for_starts(most);
  }
  std::atomic<bool> starts_wake_at_once{false};
  std::atomic<int> waits{0};
  // Says at the next `take_forks` that `pid` was made by `parent`, later than every process the
  // fake told of before (once `keeps_forks` is on).
  void record_fork(uint32_t pid, uint32_t parent);
  platform::ImageAndStart image_and_start(uint32_t pid) override;
  std::optional<uint32_t> parent_pid(uint32_t pid) override;
  std::optional<std::string> command_line(uint32_t pid) override;
  platform::ProcessActionResult suspend(uint32_t pid, uint64_t start) override;
  platform::ProcessActionResult resume(uint32_t pid, uint64_t start) override;
  platform::ProcessActionResult terminate(uint32_t pid, uint64_t start,
                                          uint32_t exit_code) override;
  // Suspends a matching process again when another resumed it (its count fell to 0), and tells
  // `hold_as`.
  platform::PauseHold keep_suspended(uint32_t pid, uint64_t start) override;
  void leave_suspended(uint32_t pid, uint64_t start) override;
  // The pids `leave_suspended` was called for, in order.
  std::vector<uint32_t> left_suspended();

  // The whole list (rows and pids) cannot be taken.
  std::atomic<bool> fail_list{false};
  // What `pids_unchanged` answers, whatever was added or removed.
  std::atomic<bool> claim_unchanged{false};
  // Suspend, resume and terminate of a matching process fail.
  std::atomic<bool> fail_actions{false};
  // Terminate alone fails (a process that can be suspended but not ended).
  std::atomic<bool> fail_terminate{false};
  // Whether the system keeps records of the processes made: `take_forks` gives nothing when not.
  std::atomic<bool> keeps_forks{false};
  // How `keep_suspended` says a running suspended process is held.
  std::atomic<platform::PauseHold> hold_as{platform::PauseHold::stopped};
  // Called with the pid at the start of every suspend (set it before the code under test runs).
  std::function<void(uint32_t)> before_suspend;

 private:
  FakeProcess* find(uint32_t pid);  // with the mutex held
  // The process when it runs with that start and may be acted on; sets `result` otherwise.
  FakeProcess* target(uint32_t pid, uint64_t start, platform::ProcessActionResult& result);

  std::mutex mutex_;
  std::vector<FakeProcess> processes_;
  std::vector<FakeQuery> queries_;
  std::vector<std::pair<uint32_t, uint32_t>> terminated_;
  std::vector<uint32_t> left_suspended_;
  std::vector<uint32_t> restarted_;
  std::vector<platform::ProcessFork> forks_;
  uint64_t fork_time_ = 0;
};

}  // namespace brevant::fakes
