#include <dirent.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/image_name.h"
#include "platform/linux/backend.h"
#include "platform/linux/exec_marks.h"
#include "platform/linux/pause_holds.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/task_records.h"

namespace brevant::platform::linux_backend {
namespace {

// After a look that lost task records, /proc is listed again and every listed process's program
// is compared with the one it ran at its last look, paced while the loss lasts: where names are
// recorded anyone can overwrite the records at will, and a comparison asks the kernel about every
// process. The gap after a listing and its comparison is kCompareCostShare times what they took,
// so they take a fortieth of a processor where they are quick; where they take longer than the
// bound allows (thousands of processes), the bound holds: a start the records lost is still found
// within kCompareGapMaxMs.
constexpr uint64_t kCompareGapMinMs = 100;
constexpr uint64_t kCompareGapMaxMs = 400;
constexpr uint64_t kCompareCostShare = 40;

// The buffers a wake for starts hands back at most: the wait only asks whether any is ready.
constexpr std::size_t kReadyBuffersPerWake = 8;

// What a run may measure: the best source of starts it lets the records use
// ("BREVANT_STARTS_FROM": tracepoints, task-records or listing; the best the kernel allows when
// unset).
StartSource best_start_source() {
  const char* chosen = std::getenv("BREVANT_STARTS_FROM");
  std::string_view name = chosen == nullptr ? "" : chosen;
  if (name == "task-records") return StartSource::task_records;
  if (name == "listing") return StartSource::listing;
  return StartSource::tracepoints;
}

const char* describe(StartSource source) {
  switch (source) {
    case StartSource::tracepoints:
      return "new processes are read from the kernel's task records and its exec tracepoint";
    case StartSource::task_records:
      return "new processes are read from the kernel's task records, without its exec "
             "tracepoint (a process renaming itself without pause can hide a start until /proc "
             "is compared)";
    case StartSource::listing:
      return "new processes are read from /proc alone (the kernel refused its records: a process "
             "that lives only a moment can go unseen)";
  }
  return "";
}

// Through the system calls themselves: this C library's header lacks C++ linkage.
int open_pidfd(uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}
int send_pidfd_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

// Acts on the process only when it is still the one that started at `start`. The process is
// pinned by a pidfd before its start is checked, so a pid reused after the check cannot be
// acted on: `act` is handed the pidfd.
template <typename Act>
ProcessActionResult act_checked(uint32_t pid, uint64_t start, Act act) {
  int fd = open_pidfd(pid);
  if (fd < 0) return errno == ESRCH ? ProcessActionResult::gone : ProcessActionResult::failed;
  auto stat = read_proc_stat(pid);
  ProcessActionResult result =
      !stat || stat->start != start ? ProcessActionResult::gone : act(fd);
  ::close(fd);
  return result;
}

ProcessActionResult send_signal(int fd, int signal) {
  if (send_pidfd_signal(fd, signal) == 0) return ProcessActionResult::done;
  return errno == ESRCH ? ProcessActionResult::gone : ProcessActionResult::failed;
}

ProcessActionResult signal_checked(uint32_t pid, uint64_t start, int signal) {
  return act_checked(pid, start, [&](int fd) { return send_signal(fd, signal); });
}

// Stops the process and has the agent hold it so.
ProcessActionResult stop_and_hold(uint32_t pid, uint64_t start, int fd) {
  ProcessActionResult result = send_signal(fd, SIGSTOP);
  if (result == ProcessActionResult::done) hold_pause(pid, start, fd);
  return result;
}

class LinuxProcesses final : public Processes {
 public:
  std::optional<std::vector<ProcessRow>> list_rows() override {
    std::vector<ProcessRow> rows;
    bool listed = for_each_pid([&](uint32_t pid) {
      auto stat = read_proc_stat(pid);
      if (!stat) return;  // ended while the folder was read
      ProcessRow row;
      row.pid = pid;
      row.parent = stat->parent;
      row.exec_mark = stat->exec_mark;
      // The executable's file name, as the Windows list gives it; the kernel's short name for
      // processes without one (kernel threads).
      auto exe = read_proc_exe(pid);
      if (exe) row.name = image_name(*exe);
      if (row.name.empty()) row.name = std::move(stat->command_name);
      rows.push_back(std::move(row));
    });
    if (!listed) return std::nullopt;
    return rows;
  }

  std::optional<std::vector<uint32_t>> list_pids() override {
    std::vector<uint32_t> pids;
    pids.reserve(512);
    std::lock_guard<std::mutex> hold(pid_reader_mutex_);
    if (!pid_reader_.read(pids)) return std::nullopt;
    return pids;
  }

  bool pids_unchanged() override {
    std::lock_guard<std::mutex> hold(pid_reader_mutex_);
    // An execution leaves the list as it was, but is a start all the same; so may be one whose
    // record was lost, until the marks are compared.
    bool unchanged = pid_reader_.unchanged() && !task_records_.any_started();
    note_lost();
    if (!comparison_due()) return unchanged;
    // The comparison goes with a listing of its own: what the lost records made shows there.
    pid_reader_.list_next();
    comparison_began_ms_ = monotonic_ms();
    return false;
  }

  std::vector<uint32_t> take_restarted() override {
    std::lock_guard<std::mutex> hold(pid_reader_mutex_);
    std::vector<uint32_t> restarted = task_records_.take_started();
    note_lost();
    // Where the kernel refuses the records, nothing says when to compare: no marks are kept.
    if (!task_records_.available()) return restarted;
    exec_marks_.refresh(restarted);
    if (comparison_due()) {
      // Timed from the listing it asked for, where the pass asked (a pass with starts still
      // waiting for a look lists without asking).
      uint64_t began = comparison_began_ms_.value_or(monotonic_ms());
      exec_marks_.compare(pid_reader_.last_list(), restarted);
      comparison_owed_ = false;
      comparison_began_ms_.reset();
      compared_at_ms_ = monotonic_ms();
      compare_gap_ms_ = std::clamp((compared_at_ms_ - began) * kCompareCostShare,
                                   kCompareGapMinMs, kCompareGapMaxMs);
    } else if (marks_listing_ != pid_reader_.listings()) {
      exec_marks_.note_listing(pid_reader_.last_list());
    }
    marks_listing_ = pid_reader_.listings();
    return restarted;
  }

  // One caller at a time (the start poller).
  void wait_for_starts(std::chrono::milliseconds most) override {
    {
      std::lock_guard<std::mutex> hold(pid_reader_mutex_);
      if (task_records_.openings() != waited_openings_) {
        waited_openings_ = task_records_.openings();
        watch_exec_buffers(task_records_.exec_waits());
      }
    }
    if (exec_waits_ < 0) return Processes::wait_for_starts(most);
    // The set is made once per opening of the buffers: a wait then costs the kernel no look at
    // each buffer, as a poll of them all would. A buffer closed meanwhile leaves the set by
    // itself; the wait then only lasts its whole time.
    std::array<epoll_event, kReadyBuffersPerWake> ready;
    (void)::epoll_wait(exec_waits_, ready.data(), static_cast<int>(ready.size()),
                       static_cast<int>(most.count()));
  }

  std::string starts_read_from() override {
    std::lock_guard<std::mutex> hold(pid_reader_mutex_);
    (void)task_records_.written();  // opens the records at the first call
    return describe(task_records_.source());
  }

  std::optional<std::vector<ProcessFork>> take_forks() override {
    std::lock_guard<std::mutex> hold(pid_reader_mutex_);
    // Reads the records written since the start poller's last look: one who walks a tree
    // wants the processes made a moment ago. The poller's next look still sees the count moved.
    (void)task_records_.written();
    return task_records_.take_forks();
  }

  std::vector<ProcessExec> take_execs() override {
    std::lock_guard<std::mutex> hold(pid_reader_mutex_);
    return task_records_.take_execs();
  }

  uint64_t record_clock_now() override { return linux_backend::record_clock_now(); }

  ImageAndStart image_and_start(uint32_t pid) override {
    // The status first: once it says the process runs a program of its own, the link read
    // after it cannot show the parent's. (The other order can pair the parent's image with a
    // finished switch.)
    ImageAndStart out;
    std::optional<ProcStat> stat = read_proc_stat(pid);
    if (stat) {
      out.start = stat->start;
      out.exec_pending = stat->exec_pending;
      out.exec_mark = stat->exec_mark;
    }
    bool too_long = false;
    if (auto exe = read_proc_exe(pid, &too_long)) out.path = std::move(*exe);
    // A program whose path is longer than the kernel gives is judged by the name it runs
    // under: dropping it would let anyone hide a program behind a deep enough folder.
    if (too_long && stat) out.path = std::move(stat->command_name);
    return out;
  }

  std::optional<uint32_t> parent_pid(uint32_t pid) override {
    auto stat = read_proc_stat(pid);
    if (!stat) return std::nullopt;
    return stat->parent;
  }

  std::optional<std::string> command_line(uint32_t pid) override { return read_proc_cmdline(pid); }

  ProcessActionResult suspend(uint32_t pid, uint64_t start) override {
    return act_checked(pid, start, [&](int fd) { return stop_and_hold(pid, start, fd); });
  }
  ProcessActionResult resume(uint32_t pid, uint64_t start) override {
    return resume_to(pid, start, {}).result;
  }
  Resumed resume_to(uint32_t pid, uint64_t start, const std::string& origin) override {
    PutBack put_back = let_go_pause(pid, start, false, origin);
    return {signal_checked(pid, start, SIGCONT), put_back == PutBack::thawed};
  }
  void use_pause_group(const std::string& name, bool freeze,
                       const std::vector<std::pair<uint32_t, uint64_t>>& listed) override {
    use_freeze_group(name, freeze, listed);
  }
  std::string pause_origin(uint32_t pid) override { return freeze_origin(pid); }
  void settle_pauses() override { settle_holds(); }
  PauseHold keep_suspended(uint32_t pid, uint64_t start) override {
    HoldKind kind = pause_hold(pid, start);
    ProcessActionResult result = act_checked(pid, start, [&](int fd) {
      if (kind == HoldKind::traced || kind == HoldKind::frozen) return ProcessActionResult::done;
      if (kind == HoldKind::none) return stop_and_hold(pid, start, fd);  // an earlier run's
      return process_runs(pid) ? send_signal(fd, SIGSTOP) : ProcessActionResult::done;
    });
    if (result == ProcessActionResult::gone) return PauseHold::gone;
    if (result == ProcessActionResult::failed) return PauseHold::failed;
    if (kind == HoldKind::traced || kind == HoldKind::frozen) return PauseHold::held;
    return kind == HoldKind::stopped_again ? PauseHold::held_by_another : PauseHold::stopped;
  }
  void leave_suspended(uint32_t pid, uint64_t start) override { let_go_pause(pid, start, true); }
  // Linux cannot choose the exit code of a killed process: it ends by SIGKILL.
  // A frozen process is sent its SIGKILL first and thawed after, so it cannot run in between.
  ProcessActionResult terminate(uint32_t pid, uint64_t start, uint32_t) override {
    ProcessActionResult result = signal_checked(pid, start, SIGKILL);
    if (result == ProcessActionResult::done) end_pause(pid, start);
    return result;
  }

 private:
  // Waits for the buffers from now on: a set of them to wait on, none where there are none.
  void watch_exec_buffers(const std::vector<int>& buffers) {
    if (exec_waits_ >= 0) ::close(exec_waits_);
    exec_waits_ = -1;
    if (buffers.empty()) return;
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return;
    for (int buffer : buffers) {
      epoll_event wanted{};
      wanted.events = EPOLLIN;
      wanted.data.fd = buffer;
      if (::epoll_ctl(set, EPOLL_CTL_ADD, buffer, &wanted) != 0) {
        ::close(set);
        return;
      }
    }
    exec_waits_ = set;
  }

  // A look that lost records owes a comparison, made once the gap the last one set has passed;
  // so does a listing that showed a process the records never told of.
  void note_lost() {
    if (task_records_.take_lost()) comparison_owed_ = true;
    if (pid_reader_.take_missed()) comparison_owed_ = true;
  }
  bool comparison_due() const {
    return comparison_owed_ && monotonic_ms() - compared_at_ms_ >= compare_gap_ms_;
  }

  // All below under this mutex.
  std::mutex pid_reader_mutex_;
  TaskRecords task_records_{{}, {}, best_start_source()};  // read by the pid reader alone
  ProcPidReader pid_reader_{ProcPidSources{
      .task_records = [this] { return task_records_.written(); },
      .list_changes = [this](std::vector<TaskEvent>& changes) {
        return task_records_.take_list_changes(changes);
      }}};
  ExecMarks exec_marks_;
  uint64_t marks_listing_ = 0;  // the pid reader's listing the marks were last noted for
  uint64_t waited_openings_ = 0;  // the openings of the records `exec_waits_` holds the buffers of
  int exec_waits_ = -1;           // an epoll set of the exec buffers; -1 where there are none
  bool comparison_owed_ = false;
  std::optional<uint64_t> comparison_began_ms_;  // when a pass asked for the comparison's listing
  uint64_t compared_at_ms_ = 0;
  uint64_t compare_gap_ms_ = kCompareGapMinMs;
};

}  // namespace

Processes& processes() {
  static LinuxProcesses* const instance = new LinuxProcesses;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
