// The kernel's task records, read from memory without a system call: which processes were made,
// ended or replaced their program since the start poller's last look.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace brevant::platform::linux_backend {

// Where the records of starts come from, the best first.
enum class StartSource {
  // The kernel's records of tasks made and ended, and its exec tracepoint: nothing a process does
  // to itself (renaming itself) writes there.
  tracepoints,
  // The records of tasks made and ended and of names given, an exec among them: a process that
  // renames itself without pause writes over them.
  task_records,
  // Nothing recorded: the caller lists /proc.
  listing,
};

// What one task record tells of a process (records of threads tell nothing here).
// The clock the records' times are on, and now on it in nanoseconds.
inline constexpr clockid_t kRecordClock = CLOCK_MONOTONIC;
uint64_t record_clock_now();

struct TaskEvent {
  enum class Kind {
    made,      // a new process: its id may be one an ended process had
    ended,     // a process exited (its parent may not have collected it yet)
    executed,  // a process replaced its program: it starts anew with the same id and start
  };
  Kind kind = Kind::made;
  uint32_t pid = 0;  // 0 for a process of another pid namespace, which this one cannot name
  uint64_t time = 0;  // of an execution, where the record tells it; else 0
  bool operator==(const TaskEvent&) const = default;
};

// Reads the records the kernel wrote into `ring` (the data area of an event's buffer, a power of
// two in size) from position `from` up to `to`, and appends what they tell of processes to
// `events`. False when they cannot all be read: more was written than the ring holds (the oldest
// were written over), or a record is not whole, or the kernel says it lost some. A sample in the
// ring is one of the exec tracepoint's, which names the process that executed.
// With `forks`, each process made is also appended there with the process that made it and the
// record's time.
bool read_task_records(std::span<const unsigned char> ring, uint64_t from, uint64_t to,
                       std::vector<TaskEvent>& events, std::vector<ProcessFork>* forks = nullptr);

// A count that moves whenever a processor may have gone offline, read without asking any
// processor: the kernel's count of device events (a processor taken offline or brought online
// sends one) plus the milliseconds the machine slept (suspending takes all processors but one
// offline without such an event; the boot clock runs on through the sleep, the monotonic clock
// does not). Nothing when the kernel's count cannot be read.
std::optional<uint64_t> processors_offline_sign();

// Whether records read from position `from` of a ring of `ring_size` bytes were whole when
// copied, with `head_after` the write position read after the copy: none of them may lie where
// the kernel could have been writing meanwhile.
bool records_still_whole(std::size_t ring_size, uint64_t from, uint64_t head_after);

// One software perf event on each online processor that counts and samples nothing: it only
// writes the kernel's task records (a task made, a task ended) into a buffer mapped read-only,
// which the kernel overwrites round and round; beside it, where the kernel lets it be opened, the
// exec tracepoint on the same processor writes a sample into the same buffer for each program
// executed. Where the tracepoint is refused, the task event writes the records of names given,
// among which the kernel marks those of an exec (`StartSource::task_records`). Each look reads
// what was written since the last one. The kernel writes a new task's record once the task is
// listed under /proc and counted, so a look taken before a listing of /proc, and a later look that
// finds no process made or ended, mean the listing still holds. Watching every processor needs
// root (or a perf_event_paranoid of 0 or less); where the kernel refuses, or the machine has
// more than kMaxProcessors, nothing is watched. One caller at a time.
class TaskRecords {
 public:
  // `now_ms` is the monotonic clock in milliseconds; `offline_sign` a count that moves whenever
  // a processor may have gone offline, nothing where it cannot be had (tests give their own of
  // each; the default is `processors_offline_sign`).
  // `best` is the best source the records may come from (the tracepoints unless a caller
  // measures another).
  explicit TaskRecords(std::function<uint64_t()> now_ms = {},
                       std::function<std::optional<uint64_t>()> offline_sign = {},
                       StartSource best = StartSource::tracepoints);
  ~TaskRecords();
  TaskRecords(const TaskRecords&) = delete;
  TaskRecords& operator=(const TaskRecords&) = delete;

  // A count that grows with every process made or ended in this pid namespace (and those below
  // it: all of the machine's in the first one), read from memory, as far as the records read
  // tell: a look that could not read every record written since the last (written over, not
  // whole) leaves it and says so through `take_lost`. Nothing where
  // the records cannot be watched, and for a call that found the events must be opened again:
  // the online processors changed since they were opened, or an event was switched off (a
  // processor taken offline and brought back leaves its event so). Such an event is found within
  // kProcessorCheckMs of the offline sign moving, and within kEventCheckMs without it. The events
  // are opened at the first call.
  std::optional<uint64_t> written();

  // The ids of the processes made or that executed a program, as the records read so far tell,
  // since the last call; in the order read, each once. Records that could not be read are
  // missing here.
  std::vector<uint32_t> take_started();
  bool any_started() const { return !started_.empty(); }
  // The buffers a caller may wait on (poll, epoll) for the next exec: the exec tracepoint wakes a
  // waiter of its processor's buffer at each sample. Empty where no exec wakes one (the task
  // records alone, or nothing watched). They hold until `openings` moves.
  std::vector<int> exec_waits() const;
  // How many executions the records read so far told of, other pid namespaces' included; where
  // `exec_waits` has buffers, each of them woke its waiter.
  uint64_t executions_read() const { return executions_read_; }
  // How many times the events were opened: the buffers are new whenever this moved.
  uint64_t openings() const { return openings_; }
  // The processes made, with their makers, as the records read so far tell, since the last call
  // (at most kMaxForks; records that could not be read are missing). Nothing while the records
  // are not watched. They are kept from the first call on: before it, none are wanted.
  std::optional<std::vector<ProcessFork>> take_forks();
  // The executions with their times, as the records read so far tell, since the last call (at
  // most kMaxForks; only the exec tracepoint's records tell when). Kept from the first call on.
  std::vector<ProcessExec> take_execs();
  // What the records read so far tell of the list of processes, since the last call, appended
  // to `changes` in the order read (processes made, ended, or that executed a program; none of
  // another pid namespace). False when some could not be read since the last call (written
  // over, not whole, said lost, more than kMaxListChanges kept, the events opened again): the
  // list must be taken from /proc again.
  bool take_list_changes(std::vector<TaskEvent>& changes);

  // True when, since the last call, a look could not read every record written since the one
  // before (written over, not whole, said lost), found more starts than kMaxStarted, dropped a
  // process made or an execution past kMaxForks, or the events had to be opened again (nothing
  // was written while they were closed): a process may have executed a program that
  // `take_started` does not tell of.
  bool take_lost() { return std::exchange(lost_, false); }
  // False once the kernel refused the events: the records tell nothing, not even of their loss.
  // (Events found switched off are opened again, and the time they were closed counts as lost.)
  bool available() const { return !unavailable_; }
  // Where the records come from once opened (at the first `written`); `listing` when the kernel
  // refused them.
  StartSource source() const { return unavailable_ ? StartSource::listing : source_; }

  // Past this many processors a look would touch a page per processor: the caller's other sign
  // is cheaper.
  static constexpr std::size_t kMaxProcessors = 64;
  static constexpr uint64_t kProcessorCheckMs = 1000;
  // Reading whether an event still runs asks its processor, which wakes it when idle: the events
  // are read at a move of the offline sign, and otherwise only this seldom.
  static constexpr uint64_t kEventCheckMs = 60'000;
  // The data pages of each buffer (64 KiB): 2,048 records of a task made or ended (32 bytes
  // each) between two looks, 1,024 threads made and ended, or some 740 processes made that
  // execute a program (24 bytes more) and end. A process renaming itself fills it in well under a
  // millisecond where names are recorded.
  static constexpr std::size_t kDataPages = 16;
  // The most ids kept for `take_started`; a caller that lets more gather lists anyway.
  static constexpr std::size_t kMaxStarted = 1024;
  // The most processes made kept for `take_forks`, and executions for `take_execs`; the caller
  // takes them at every look that found a process made.
  static constexpr std::size_t kMaxForks = 1024;
  // The most changes to the list of processes kept for `take_list_changes`: more than a look at
  // every processor's full buffer brings on most machines; past them the list is taken again.
  static constexpr std::size_t kMaxListChanges = 8192;

 private:
  struct Buffer {
    int event = -1;
    int exec_event = -1;  // the exec tracepoint's, writing into `event`'s buffer
    void* map = nullptr;
    std::size_t map_size = 0;
    uint64_t read_to = 0;  // the position read up to
  };

  bool open();
  // Opens each processor's buffer with the events of `source`; false when the kernel refuses any.
  bool open_buffers(const std::vector<int>& processors, StartSource source);
  // The exec tracepoint's id, looked up once; nothing where it cannot be had.
  std::optional<uint64_t> exec_tracepoint();
  void close_all();
  // Whether the events may still be used: the online processors are those of the opening and
  // every event is running. Looks once every kProcessorCheckMs.
  bool events_healthy();
  // Whether every event is running (each is asked); notes the sign and the time of the asking.
  bool events_running(std::optional<uint64_t> sign, uint64_t now);
  // Reads one buffer's new records; false when they could not all be read.
  bool read_buffer(Buffer& buffer);
  void note(const TaskEvent& event);
  // Keeps what one record read tells, for each taker.
  void keep(const TaskEvent& event);
  void keep(const ProcessFork& fork);
  // Records were not read, or read and not kept: what the takers hold is not all.
  void lose() { lost_ = list_lost_ = true; }

  std::function<uint64_t()> now_ms_;
  std::function<std::optional<uint64_t>()> offline_sign_;
  std::vector<Buffer> buffers_;
  std::string online_;  // the online processors, as the kernel lists them, at the opening
  uint64_t checked_at_ms_ = 0;
  std::optional<uint64_t> sign_;  // the offline sign when the events were last known running
  uint64_t events_checked_at_ms_ = 0;
  uint64_t changes_ = 0;
  uint64_t executions_read_ = 0;
  std::vector<TaskEvent> events_;  // kept between looks for their capacity
  std::vector<uint32_t> started_;  // for `take_started`
  bool lost_ = false;              // for `take_lost`
  uint64_t openings_ = 0;  // how often the events were opened
  std::vector<ProcessFork> forks_read_;  // of one buffer's look, kept for their capacity
  std::vector<ProcessFork> forks_;       // for `take_forks`
  std::vector<ProcessExec> execs_;       // for `take_execs`
  bool forks_wanted_ = false, execs_wanted_ = false;  // taken at least once
  std::vector<TaskEvent> list_changes_;  // for `take_list_changes`
  bool list_lost_ = false;               // for `take_list_changes`
  bool unavailable_ = false;
  StartSource best_;
  StartSource source_ = StartSource::listing;
  std::optional<std::optional<uint64_t>> exec_tracepoint_;  // once looked up
};

}  // namespace brevant::platform::linux_backend
