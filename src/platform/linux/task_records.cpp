#include "platform/linux/task_records.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/kernel_numbers.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/tracepoint_ids.h"
#include "platform/linux/whole_file.h"

namespace brevant::platform::linux_backend {
namespace {

constexpr const char* kOnlineProcessors = "/sys/devices/system/cpu/online";
// The list is a line of ranges ("0-3,6\n"); anything longer is not one.
constexpr std::size_t kOnlineListLimit = 512;
constexpr const char* kDeviceEventCount = "/sys/kernel/uevent_seqnum";
constexpr std::size_t kDeviceEventCountLimit = 32;

std::optional<std::string> read_online_list() {
  return read_whole_file(kOnlineProcessors, kOnlineListLimit);
}

int64_t nanoseconds_of(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The processor numbers of such a list, at most `limit`; nothing for another shape or more.
std::optional<std::vector<int>> processors_of(std::string_view list, std::size_t limit) {
  list = without_line_end(list);
  std::vector<int> numbers;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view range = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t dash = range.find('-');
    int first = 0, last = 0;
    if (!whole_number(range.substr(0, dash), first) ||
        !whole_number(dash == std::string_view::npos ? range : range.substr(dash + 1), last) ||
        last < first || static_cast<std::size_t>(last - first) >= limit) {
      return std::nullopt;
    }
    for (int cpu = first; cpu <= last; ++cpu) numbers.push_back(cpu);
    if (numbers.size() > limit) return std::nullopt;
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

// The records' times on the clock a reader can read too, so that the moment a process was
// looked at can be set beside them.
void on_record_clock(perf_event_attr& attr) {
  attr.use_clockid = 1;
  attr.clockid = kRecordClock;
}

int open_event(perf_event_attr& attr, int cpu) {
  attr.size = sizeof attr;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

// An event on one processor that writes only the task records; with `names`, the records of
// names given too, the executions among them marked.
int open_task_event(int cpu, bool names) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_DUMMY;
  attr.task = 1;
  attr.comm = names ? 1 : 0;
  attr.comm_exec = names ? 1 : 0;
  attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED;
  // The kernel never wakes a reader for these records: the poller looks at its own pace.
  attr.watermark = 1;
  attr.wakeup_watermark = 1u << 20;
  on_record_clock(attr);
  return open_event(attr, cpu);
}

// The exec tracepoint on one processor: a sample of the ids of each process that executed a
// program there (in this pid namespace's numbers: 0 for a process it cannot name).
int open_exec_event(int cpu, uint64_t tracepoint) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = tracepoint;
  attr.sample_period = 1;
  attr.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME;
  attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED;
  on_record_clock(attr);
  // Each exec wakes a poller that waits on the buffer: a program run is looked at at once.
  attr.wakeup_events = 1;
  return open_event(attr, cpu);
}

// How long the event has been switched on, in nanoseconds; nothing when it cannot be read (an
// event in error reads as empty).
std::optional<uint64_t> enabled_time(int event) {
  uint64_t values[2] = {0, 0};  // the count, the enabled time
  ssize_t n = ::read(event, values, sizeof values);
  if (n != static_cast<ssize_t>(sizeof values)) return std::nullopt;
  return values[1];
}

// The fixed parts of the records read, as the kernel lays them out (no sample fields follow).
struct RecordHeader {
  uint32_t type;
  uint16_t misc;
  uint16_t size;
};
struct TaskBody {  // PERF_RECORD_FORK, PERF_RECORD_EXIT
  uint32_t pid, ppid, tid, ptid;
  uint64_t time;
};
struct NameBody {  // PERF_RECORD_COMM, before the name itself
  uint32_t pid, tid;
};
struct SampleBody {  // PERF_RECORD_SAMPLE of PERF_SAMPLE_TID (and PERF_SAMPLE_TIME after it)
  uint32_t pid, tid;
};
struct TimedSampleBody {
  SampleBody ids;
  uint64_t time;
};

// The largest record the events write: a task made or ended, a name given (the name padded to
// 16 bytes at most), a sample of the exec tracepoint, a count of records lost.
constexpr std::size_t kLargestRecord =
    std::max({sizeof(RecordHeader) + sizeof(TaskBody), sizeof(RecordHeader) + sizeof(NameBody) + 16,
              sizeof(RecordHeader) + sizeof(TimedSampleBody), sizeof(RecordHeader) + 16});

// `count` bytes of the ring from position `at` on, into `out`, going round its end.
void copy_out(std::span<const unsigned char> ring, uint64_t at, void* out, std::size_t count) {
  std::size_t start = static_cast<std::size_t>(at & (ring.size() - 1));
  std::size_t first = std::min(count, ring.size() - start);
  std::memcpy(out, ring.data() + start, first);
  std::memcpy(static_cast<unsigned char*>(out) + first, ring.data(), count - first);
}

// What one whole record tells of a process, if anything; false for a record that says records
// were lost or does not hold its fixed part.
bool event_of(std::span<const unsigned char> ring, uint64_t at, const RecordHeader& header,
              std::optional<TaskEvent>& event, std::optional<ProcessFork>& fork) {
  event.reset();
  fork.reset();
  std::size_t body_size = header.size - sizeof header;
  at += sizeof header;
  switch (header.type) {
    case PERF_RECORD_FORK:
    case PERF_RECORD_EXIT: {
      if (body_size < sizeof(TaskBody)) return false;
      TaskBody task;
      copy_out(ring, at, &task, sizeof task);
      // A thread's record names its process and itself apart; a process's, the same id twice.
      if (task.pid != task.tid) return true;
      bool made = header.type == PERF_RECORD_FORK;
      event = TaskEvent{made ? TaskEvent::Kind::made : TaskEvent::Kind::ended, task.pid};
      if (made) fork = ProcessFork{task.pid, task.ppid, task.time};
      return true;
    }
    case PERF_RECORD_COMM: {
      if (body_size < sizeof(NameBody)) return false;
      // A name given without an execution (a thread naming itself) starts nothing.
      if ((header.misc & PERF_RECORD_MISC_COMM_EXEC) == 0) return true;
      NameBody name;
      copy_out(ring, at, &name, sizeof name);
      event = TaskEvent{TaskEvent::Kind::executed, name.pid};
      return true;
    }
    case PERF_RECORD_SAMPLE: {
      if (body_size < sizeof(SampleBody)) return false;
      // After an exec the process's first thread runs the program, whichever thread executed.
      TimedSampleBody sample{};
      copy_out(ring, at, &sample, body_size >= sizeof sample ? sizeof sample : sizeof sample.ids);
      event = TaskEvent{TaskEvent::Kind::executed, sample.ids.pid, sample.time};
      return true;
    }
    case PERF_RECORD_LOST:
    case PERF_RECORD_LOST_SAMPLES:
      return false;
    default:
      return true;
  }
}

// Keeps the ring's reads before the reading of the head that follows them. The thread
// sanitizer does not model fences (nor see the kernel's writes): its build keeps the compiler
// from reordering them and leaves the processor's order to the normal builds.
void order_reads_before_next() {
#if defined(__SANITIZE_THREAD__)
  asm volatile("" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}

}  // namespace

uint64_t record_clock_now() {
  return static_cast<uint64_t>(nanoseconds_of(kRecordClock));
}

std::optional<uint64_t> processors_offline_sign() {
  std::optional<std::string> text = read_whole_file(kDeviceEventCount, kDeviceEventCountLimit);
  uint64_t device_events = 0;
  if (!text || !whole_number(without_line_end(*text), device_events)) return std::nullopt;
  int64_t monotonic = nanoseconds_of(CLOCK_MONOTONIC);
  int64_t slept = nanoseconds_of(CLOCK_BOOTTIME) - monotonic;
  return device_events + static_cast<uint64_t>(std::max<int64_t>(slept, 0) / 1'000'000);
}

bool records_still_whole(std::size_t ring_size, uint64_t from, uint64_t head_after) {
  // The kernel writes a record before it moves the head past it: the one it may be writing
  // now reaches up to the largest record beyond the head, over what lies a ring's size behind.
  return head_after >= from && head_after - from <= ring_size - std::min(ring_size, kLargestRecord);
}

bool read_task_records(std::span<const unsigned char> ring, uint64_t from, uint64_t to,
                       std::vector<TaskEvent>& events, std::vector<ProcessFork>* forks) {
  if (to < from || to - from > ring.size()) return false;
  for (uint64_t at = from; at < to;) {
    RecordHeader header;
    if (to - at < sizeof header) return false;
    copy_out(ring, at, &header, sizeof header);
    if (header.size < sizeof header || header.size > to - at) return false;
    std::optional<TaskEvent> event;
    std::optional<ProcessFork> fork;
    if (!event_of(ring, at, header, event, fork)) return false;
    if (event) events.push_back(*event);
    if (fork && forks != nullptr) forks->push_back(*fork);
    at += header.size;
  }
  return true;
}

TaskRecords::TaskRecords(std::function<uint64_t()> now_ms,
                         std::function<std::optional<uint64_t>()> offline_sign, StartSource best)
    : now_ms_(now_ms ? std::move(now_ms) : std::function<uint64_t()>(monotonic_ms)),
      offline_sign_(offline_sign ? std::move(offline_sign)
                                 : std::function<std::optional<uint64_t>()>(
                                       processors_offline_sign)),
      best_(best) {}

TaskRecords::~TaskRecords() {
  close_all();
}

void TaskRecords::close_all() {
  for (Buffer& buffer : buffers_) {
    if (buffer.exec_event >= 0) ::close(buffer.exec_event);
    if (buffer.map != nullptr) ::munmap(buffer.map, buffer.map_size);
    if (buffer.event >= 0) ::close(buffer.event);
  }
  buffers_.clear();
}

bool TaskRecords::open() {
  // The sign before the events: a processor that goes offline while they are opened moves it
  // after this reading.
  sign_ = offline_sign_();
  std::optional<std::string> online = read_online_list();
  std::optional<std::vector<int>> processors;
  if (online) processors = processors_of(*online, kMaxProcessors);
  if (!processors) return false;
  bool opened = false;
  for (StartSource source : {StartSource::tracepoints, StartSource::task_records}) {
    if (source < best_) continue;
    opened = open_buffers(*processors, source);
    if (opened) {
      source_ = source;
      break;
    }
    close_all();
  }
  if (!opened) return false;
  online_ = std::move(*online);
  checked_at_ms_ = now_ms_();
  events_checked_at_ms_ = checked_at_ms_;
  return true;
}

std::optional<uint64_t> TaskRecords::exec_tracepoint() {
  if (!exec_tracepoint_) exec_tracepoint_ = tracepoint_id("sched", "sched_process_exec");
  return *exec_tracepoint_;
}

bool TaskRecords::open_buffers(const std::vector<int>& processors, StartSource source) {
  std::optional<uint64_t> tracepoint;
  if (source == StartSource::tracepoints) {
    tracepoint = exec_tracepoint();
    if (!tracepoint) return false;
  }
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (int cpu : processors) {
    Buffer& buffer = buffers_.emplace_back();
    buffer.event = open_task_event(cpu, !tracepoint);
    if (buffer.event < 0) return false;
    // The page the kernel keeps the write position in, then the records. Where the memory a
    // user may lock for events is short, one page of records still tells something.
    for (std::size_t pages : {kDataPages, std::size_t{1}}) {
      std::size_t size = (1 + pages) * page;
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, buffer.event, 0);
      if (map == MAP_FAILED) continue;
      buffer.map = map;
      buffer.map_size = size;
      break;
    }
    if (buffer.map == nullptr) return false;
    if (tracepoint) {
      // Into the task event's buffer, which must be mapped first.
      buffer.exec_event = open_exec_event(cpu, *tracepoint);
      if (buffer.exec_event < 0 ||
          ::ioctl(buffer.exec_event, PERF_EVENT_IOC_SET_OUTPUT, buffer.event) != 0) {
        return false;
      }
    }
    const auto* header = static_cast<const perf_event_mmap_page*>(buffer.map);
    buffer.read_to = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
  }
  return true;
}

bool TaskRecords::events_healthy() {
  uint64_t now = now_ms_();
  if (now - checked_at_ms_ < kProcessorCheckMs) return true;
  checked_at_ms_ = now;
  // The sign first: a processor gone offline or brought back before it moved shows below.
  std::optional<uint64_t> sign = offline_sign_();
  std::optional<std::string> online = read_online_list();
  if (!online || *online != online_) return false;
  if (sign && sign == sign_ && now - events_checked_at_ms_ < kEventCheckMs) return true;
  return events_running(sign, now);
}

bool TaskRecords::events_running(std::optional<uint64_t> sign, uint64_t now) {
  // An event the kernel switched off (its processor went offline) stays so when the processor
  // comes back and writes no records any more: its enabled time has stopped. A running event's
  // moves between two reads, as each read brings it up to the moment.
  for (const Buffer& buffer : buffers_) {
    for (int event : {buffer.event, buffer.exec_event}) {
      if (event < 0) continue;
      std::optional<uint64_t> first = enabled_time(event);
      std::optional<uint64_t> second = enabled_time(event);
      if (!first || !second || *second <= *first) return false;
    }
  }
  sign_ = sign;
  events_checked_at_ms_ = now;
  return true;
}

bool TaskRecords::read_buffer(Buffer& buffer) {
  const auto* header = static_cast<const perf_event_mmap_page*>(buffer.map);
  uint64_t head = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
  if (head == buffer.read_to) return true;
  std::span<const unsigned char> ring(
      static_cast<const unsigned char*>(buffer.map) + header->data_offset, header->data_size);
  std::size_t kept = events_.size();
  bool whole = read_task_records(ring, buffer.read_to, head, events_, &forks_read_);
  // The kernel may have gone on writing over the oldest of them while they were copied (it
  // does not wait for a reader): what was read holds only when the ring did not reach it in the
  // meantime. The ring's output is not paused, which would lose what is written meanwhile.
  order_reads_before_next();
  uint64_t after = __atomic_load_n(&header->data_head, __ATOMIC_RELAXED);
  if (!records_still_whole(ring.size(), buffer.read_to, after)) whole = false;
  buffer.read_to = head;
  if (!whole) {
    events_.resize(kept);
    forks_read_.clear();
  }
  return whole;
}

void TaskRecords::keep(const TaskEvent& event) {
  if (event.kind == TaskEvent::Kind::executed) ++executions_read_;
  // A process of another pid namespace, which this one cannot name, is none of its /proc.
  if (event.pid == 0) return;
  // Made or ended: the process list changed. An execution leaves it as it was.
  if (event.kind != TaskEvent::Kind::executed) ++changes_;
  if (event.time != 0 && execs_wanted_) {
    if (execs_.size() < kMaxForks) {
      execs_.push_back({event.pid, event.time});
    } else {
      lost_ = true;
    }
  }
  if (list_changes_.size() < kMaxListChanges) {
    list_changes_.push_back(event);
  } else {
    list_lost_ = true;
  }
  note(event);
}

void TaskRecords::keep(const ProcessFork& fork) {
  if (fork.pid == 0 || !forks_wanted_) return;
  if (forks_.size() < kMaxForks) {
    forks_.push_back(fork);
  } else {
    lost_ = true;
  }
}

void TaskRecords::note(const TaskEvent& event) {
  if (event.kind == TaskEvent::Kind::ended) return;
  if (std::find(started_.begin(), started_.end(), event.pid) != started_.end()) return;
  // Past the limit a start goes untold, as a record written over does.
  if (started_.size() >= kMaxStarted) {
    lost_ = true;
    return;
  }
  started_.push_back(event.pid);
}

std::optional<uint64_t> TaskRecords::written() {
  if (unavailable_) return std::nullopt;
  if (buffers_.empty()) {
    if (!open()) {
      close_all();
      unavailable_ = true;
      return std::nullopt;
    }
    // Opened again: what was done while they were closed left no record.
    if (openings_ > 0) lose();
    ++openings_;
  }
  if (!events_healthy()) {
    close_all();
    ++changes_;
    lose();
    return std::nullopt;
  }
  for (Buffer& buffer : buffers_) {
    events_.clear();
    forks_read_.clear();
    // The count stays: a lost look tells nothing of what changed. The caller, told so by
    // `take_lost`, lists again at a pace of its own.
    if (!read_buffer(buffer)) lose();
    for (const TaskEvent& event : events_) keep(event);
    for (const ProcessFork& fork : forks_read_) keep(fork);
  }
  return changes_;
}

std::vector<int> TaskRecords::exec_waits() const {
  std::vector<int> waits;
  for (const Buffer& buffer : buffers_) {
    if (buffer.exec_event >= 0) waits.push_back(buffer.event);
  }
  return waits;
}

std::optional<std::vector<ProcessFork>> TaskRecords::take_forks() {
  forks_wanted_ = true;
  if (buffers_.empty()) return std::nullopt;
  return std::exchange(forks_, {});
}

std::vector<ProcessExec> TaskRecords::take_execs() {
  execs_wanted_ = true;
  return std::exchange(execs_, {});
}

bool TaskRecords::take_list_changes(std::vector<TaskEvent>& changes) {
  changes.insert(changes.end(), list_changes_.begin(), list_changes_.end());
  list_changes_.clear();
  return !std::exchange(list_lost_, false);
}

std::vector<uint32_t> TaskRecords::take_started() {
  std::vector<uint32_t> taken;
  taken.swap(started_);
  return taken;
}

}  // namespace brevant::platform::linux_backend
