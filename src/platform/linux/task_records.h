// The kernel's task records, watched without a system call: the start poller's cheap sign that
// no task was made or ended since its last look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevant::platform::linux_backend {

// One software perf event on each online processor that counts and samples nothing: it only
// writes the kernel's task records (a task made, a task ended) into a one-page buffer mapped
// read-only, which the kernel then overwrites round and round; its write position moves with
// every record. The kernel writes a new task's record once the task is listed under /proc and
// counted, so a look at the positions taken before a listing of /proc, and unchanged at a later
// look, means no task was made or ended between the two. Watching every processor needs root
// (or a perf_event_paranoid of 0 or less); where the kernel refuses, or the machine has more
// than kMaxProcessors, nothing is watched. One caller at a time.
class TaskRecords {
 public:
  TaskRecords() = default;
  ~TaskRecords();
  TaskRecords(const TaskRecords&) = delete;
  TaskRecords& operator=(const TaskRecords&) = delete;

  // The bytes of records written so far on all processors together, read from memory: it grows
  // with every task made or ended anywhere on the machine. Nothing where the records cannot be
  // watched, and for a call that found the online processors changed since the events were
  // opened (they are opened again for the next call; a processor brought online is found
  // within kProcessorCheckMs). The events are opened at the first call.
  std::optional<uint64_t> written();

  // Past this many processors a look would touch a page per processor: the caller's other sign
  // is cheaper.
  static constexpr std::size_t kMaxProcessors = 64;
  static constexpr uint64_t kProcessorCheckMs = 1000;

 private:
  bool open();
  void close_all();
  bool processors_unchanged();

  std::vector<int> events_;
  std::vector<std::pair<void*, std::size_t>> maps_;
  std::string online_;  // the online processors, as the kernel lists them, at the opening
  uint64_t checked_at_ms_ = 0;
  bool unavailable_ = false;
};

}  // namespace brevant::platform::linux_backend
