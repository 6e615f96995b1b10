// Which program each listed process ran when the start poller last looked at it (its start and
// exec mark), so that a process that executed another program, or whose id went to a new process,
// while the task records that tell of it were written over is still found and started anew.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace brevant::platform::linux_backend {

// What tells one process's program apart: a new process has another start, a process that
// executed a program another exec mark (0 where the kernel hides it).
struct ProgramMark {
  uint64_t start = 0;
  uint64_t exec_mark = 0;
  bool operator==(const ProgramMark&) const = default;
};

// The program marks of the listed processes. Each is read when a listing first shows the
// process, or the records say it began anew, so it is never newer than the poller's own look at
// that process; a comparison after records were lost then finds every program run since. One
// caller at a time.
//
// With each mark goes the processor time the process had just before it was read: a process
// whose time has not moved since has run nothing, so the comparison reads again only the marks
// of processes that ran, and a crowd of sleeping ones costs it one system call each.
class ExecMarks {
 public:
  // `read` gives a process's mark, nothing when it is gone (the default reads
  // /proc/<pid>/stat); `cpu_time` the processor time it has had, nothing when it is gone (the
  // default asks the kernel's clock of the process). Tests give their own.
  explicit ExecMarks(std::function<std::optional<ProgramMark>(uint32_t)> read = {},
                     std::function<std::optional<uint64_t>(uint32_t)> cpu_time = {});

  // After a listing (`listed`, ascending): forgets the processes no longer listed and reads the
  // mark of each listed one not known yet.
  void note_listing(std::span<const uint32_t> listed);
  // Reads again the marks of processes the records said began anew: they are reported as such.
  void refresh(std::span<const uint32_t> pids);
  // Reads the mark of every listed process (`listed`, ascending) that ran since its mark was
  // read, and appends to `changed` each known one whose program is another since: another start,
  // or another exec mark where both are known. Also does what `note_listing` does.
  void compare(std::span<const uint32_t> listed, std::vector<uint32_t>& changed);

  std::size_t size() const { return known_.size(); }

 private:
  struct Known {
    uint32_t pid;
    ProgramMark mark;
    uint64_t cpu_time;  // read just before the mark; 0 where unknown
  };
  // The process's mark and, read before it, its processor time; nothing when it is gone.
  std::optional<Known> read(uint32_t pid) const { return read(pid, cpu_time_(pid)); }
  // The same with the time read already.
  std::optional<Known> read(uint32_t pid, std::optional<uint64_t> cpu_time) const;
  // Walks `listed` beside the known marks into a new list: `each` gets the listed pid and what
  // is known of it (null when nothing) and gives what to keep, nothing to drop the pid.
  template <class Each>
  void walk(std::span<const uint32_t> listed, Each each);

  std::function<std::optional<ProgramMark>(uint32_t)> read_;
  std::function<std::optional<uint64_t>(uint32_t)> cpu_time_;
  std::vector<Known> known_, next_;  // by pid; `next_` kept for its capacity
};

}  // namespace brevant::platform::linux_backend
