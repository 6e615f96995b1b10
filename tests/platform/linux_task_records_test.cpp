#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/task_records.h"

namespace brevant::platform::linux_backend {
namespace {

// Root may watch every processor; elsewhere the kernel may refuse, and the reader then takes
// the task counts, which its own tests cover.
bool watched(TaskRecords& records) {
  if (records.written()) return true;
  if (::geteuid() == 0) ADD_FAILURE() << "root could not watch the task records";
  return false;
}

// Every task made and every task ended moves the total, at once: the kernel writes the record
// before the call that made or ended the task returns.
TEST(LinuxTaskRecords, EveryTaskMadeOrEndedMovesTheTotalAtOnce) {
  TaskRecords records;
  if (!watched(records)) GTEST_SKIP() << "the kernel refuses to let this user watch the tasks";
  for (int round = 0; round < 20; ++round) {
    uint64_t before = records.written().value_or(0);
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    uint64_t made = records.written().value_or(0);
    EXPECT_GT(made, before) << round;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_GT(records.written().value_or(0), made) << round;
  }
}

// A ring the kernel writes round and round, scripted: records go at a position that grows, and
// land at that position modulo the ring's size.
struct ScriptedRing {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(256);
  uint64_t head = 0;

  void put(const void* data, std::size_t size) {
    const auto* from = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[(head + i) % bytes.size()] = from[i];
    head += size;
  }
  void header(uint32_t type, uint16_t misc, uint16_t size) {
    put(&type, 4);
    put(&misc, 2);
    put(&size, 2);
  }
  // A record of a task made (fork) or ended (exit): pid, ppid, tid, ptid, time.
  void task(uint32_t type, uint32_t pid, uint32_t tid) {
    header(type, 0, 32);
    uint32_t ids[4] = {pid, 1, tid, 1};
    uint64_t time = 12345;
    put(ids, sizeof ids);
    put(&time, sizeof time);
  }
  // A record of a name given: pid, tid, the name padded to 8 bytes.
  void name(uint16_t misc, uint32_t pid, uint32_t tid, const char* text) {
    header(PERF_RECORD_COMM, misc, 24);
    uint32_t ids[2] = {pid, tid};
    char padded[8] = {};
    std::memcpy(padded, text, std::min<std::size_t>(std::strlen(text), 7));
    put(ids, sizeof ids);
    put(padded, sizeof padded);
  }
  // A sample of the exec tracepoint: the ids of the process and thread, and its time where
  // given.
  void sample(uint32_t pid, uint32_t tid, std::optional<uint64_t> time = std::nullopt) {
    header(PERF_RECORD_SAMPLE, 0, time ? 24 : 16);
    uint32_t ids[2] = {pid, tid};
    put(ids, sizeof ids);
    if (time) put(&*time, sizeof *time);
  }
  void other(uint32_t type, uint16_t size) {
    header(type, 0, size);
    std::vector<unsigned char> body(size - 8, 0xab);
    put(body.data(), body.size());
  }
};

using Kind = TaskEvent::Kind;

TEST(LinuxTaskRecords, ReadsWhatTheRecordsTellOfProcesses) {
  struct Case {
    const char* label;
    uint64_t start;  // the position the first record is written at
    std::function<void(ScriptedRing&)> write;
    bool whole;
    std::vector<TaskEvent> events;
  };
  const Case cases[] = {
      {"a process made, a thread made, a thread ended, the process ended",
       0,
       [](ScriptedRing& r) {
         r.task(PERF_RECORD_FORK, 50, 50);
         r.task(PERF_RECORD_FORK, 50, 51);
         r.task(PERF_RECORD_EXIT, 50, 51);
         r.task(PERF_RECORD_EXIT, 50, 50);
       },
       true,
       {{Kind::made, 50}, {Kind::ended, 50}}},
      {"an execution; a name given without one; records of other kinds",
       8,
       [](ScriptedRing& r) {
         r.name(PERF_RECORD_MISC_COMM_EXEC, 60, 60, "dash");
         r.name(0, 60, 61, "worker");
         r.other(PERF_RECORD_MMAP, 40);
         r.name(PERF_RECORD_MISC_COMM_EXEC, 70, 72, "sh");  // a thread executed: its process
       },
       true,
       {{Kind::executed, 60}, {Kind::executed, 70}}},
      {"the exec tracepoint's samples, one of a thread that executed, one with its time; a sample "
       "too short",
       0,
       [](ScriptedRing& r) {
         r.sample(65, 65);
         r.sample(66, 67);
         r.sample(68, 68, 987654321);
         r.other(PERF_RECORD_SAMPLE, 12);
       },
       false,
       {{Kind::executed, 65}, {Kind::executed, 66}, {Kind::executed, 68, 987654321}}},
      {"processes of another pid namespace are named 0",
       0,
       [](ScriptedRing& r) { r.task(PERF_RECORD_FORK, 0, 0); },
       true,
       {{Kind::made, 0}}},
      {"the write position wraps in the middle of records",
       256 * 3 + 240,
       [](ScriptedRing& r) {
         r.task(PERF_RECORD_FORK, 80, 80);
         r.name(PERF_RECORD_MISC_COMM_EXEC, 80, 80, "dash");
         r.task(PERF_RECORD_EXIT, 81, 81);
       },
       true,
       {{Kind::made, 80}, {Kind::executed, 80}, {Kind::ended, 81}}},
      {"far on: positions past 32 bits",
       (uint64_t{1} << 40) - 12,
       [](ScriptedRing& r) { r.task(PERF_RECORD_FORK, 90, 90); },
       true,
       {{Kind::made, 90}}},
      {"more written than the ring holds: the oldest are gone",
       0,
       [](ScriptedRing& r) {
         for (uint32_t pid = 100; pid < 109; ++pid) r.task(PERF_RECORD_FORK, pid, pid);
       },
       false,
       {}},
      {"the kernel lost records",
       0,
       [](ScriptedRing& r) {
         r.task(PERF_RECORD_FORK, 50, 50);
         r.other(PERF_RECORD_LOST, 24);
       },
       false,
       {{Kind::made, 50}}},
      {"a record not whole",
       0,
       [](ScriptedRing& r) {
         r.task(PERF_RECORD_FORK, 50, 50);
         r.header(PERF_RECORD_FORK, 0, 32);
       },
       false,
       {{Kind::made, 50}}},
      {"a record shorter than its header",
       0,
       [](ScriptedRing& r) { r.header(PERF_RECORD_FORK, 0, 4); },
       false,
       {}},
      {"a task record too short for its ids",
       0,
       [](ScriptedRing& r) { r.other(PERF_RECORD_FORK, 16); },
       false,
       {}},
      {"nothing new", 40, [](ScriptedRing&) {}, true, {}},
  };
  for (const Case& c : cases) {
    ScriptedRing ring;
    ring.head = c.start;
    c.write(ring);
    std::vector<TaskEvent> events;
    EXPECT_EQ(read_task_records(ring.bytes, c.start, ring.head, events), c.whole) << c.label;
    EXPECT_EQ(events, c.events) << c.label;
  }
}

// A child that waits for a word on a pipe, then executes `sleep`; ended and reaped at the end.
class WaitingChild {
 public:
  WaitingChild() {
    if (::pipe(go_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char word;
      if (::read(go_[0], &word, 1) == 1) ::execl("/bin/sleep", "sleep", "30", nullptr);
      ::_exit(1);
    }
  }
  ~WaitingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(go_[0]);
    ::close(go_[1]);
  }
  pid_t pid() const { return pid_; }
  // Lets it execute, and waits until it runs its new program.
  bool execute() {
    if (::write(go_[1], "x", 1) != 1) return false;
    std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    for (int i = 0; i < 2000; ++i) {
      std::error_code error;
      if (std::filesystem::read_symlink(exe, error).filename() == "sleep") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

bool holds(const std::vector<uint32_t>& ids, pid_t pid) {
  return std::find(ids.begin(), ids.end(), static_cast<uint32_t>(pid)) != ids.end();
}

// The time the records give of `pid` (the last one), nothing when none.
template <class Record>
std::optional<uint64_t> time_of(const std::vector<Record>& records, pid_t pid) {
  std::optional<uint64_t> time;
  for (const Record& record : records) {
    if (record.pid == static_cast<uint32_t>(pid)) time = record.time;
  }
  return time;
}

// A process made and one that executed another program, each told once; where the exec
// tracepoint is read, the execution with its time, on the clock a reader can read, as the
// process made has.
void tells_of_each_process_made_or_executed(TaskRecords& records, StartSource source) {
  records.take_started();
  (void)records.take_forks();
  (void)records.take_execs();
  uint64_t before_fork = record_clock_now();
  WaitingChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(records.written());
  std::optional<uint64_t> made_at = time_of(records.take_forks().value_or(std::vector<ProcessFork>{}), child.pid());
  ASSERT_TRUE(made_at);
  EXPECT_GE(*made_at, before_fork);
  EXPECT_LE(*made_at, record_clock_now());
  std::vector<uint32_t> started = records.take_started();
  EXPECT_TRUE(holds(started, child.pid()));
  EXPECT_EQ(std::count(started.begin(), started.end(), static_cast<uint32_t>(child.pid())), 1);
  EXPECT_TRUE(records.take_started().empty());

  uint64_t before_exec = record_clock_now();
  ASSERT_TRUE(child.execute());
  // The kernel shows the new program a moment before it writes the record. Other processes
  // of this machine may start meanwhile; this one must be among them.
  bool told = false;
  std::vector<ProcessExec> execs;
  for (int i = 0; i < 1000 && !told; ++i) {
    ASSERT_TRUE(records.written());
    told = holds(records.take_started(), child.pid());
    for (const ProcessExec& exec : records.take_execs()) execs.push_back(exec);
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(told);
  EXPECT_FALSE(records.any_started());  // all taken
  std::optional<uint64_t> executed_at = time_of(execs, child.pid());
  if (source == StartSource::tracepoints) {
    ASSERT_TRUE(executed_at);
    EXPECT_GE(*executed_at, before_exec);
    EXPECT_LE(*executed_at, record_clock_now());
  } else {
    EXPECT_FALSE(executed_at);
  }
}

// The records of `source`, opened; nothing (with a failure for root, who may open both) when the
// kernel refuses them.
std::unique_ptr<TaskRecords> opened(StartSource source) {
  auto records = std::make_unique<TaskRecords>(std::function<uint64_t()>{},
                                               std::function<std::optional<uint64_t>()>{}, source);
  if (records->written() && records->source() == source) return records;
  if (::geteuid() == 0) ADD_FAILURE() << "root could not open the records of source " << int(source);
  return nullptr;
}

constexpr StartSource kSources[] = {StartSource::tracepoints, StartSource::task_records};

// A process made and a process that executed another program are both told, each once, by
// either source.
TEST(LinuxTaskRecords, TellsOfEachProcessMadeOrExecuted) {
  for (StartSource source : kSources) {
    SCOPED_TRACE(int(source));
    std::unique_ptr<TaskRecords> opened_records = opened(source);
    if (!opened_records) continue;
    tells_of_each_process_made_or_executed(*opened_records, source);
  }
}

// The records of names given are the only ones a process writes by renaming itself, as often as
// it likes: where they are read, records written over are told as lost, once, so that a caller
// knows a process may have executed a program unseen; beside the exec tracepoint none are written,
// and nothing is lost.
TEST(LinuxTaskRecords, RenamesWriteOverTheRecordsOnlyWhereNamesAreRecorded) {
  for (StartSource source : kSources) {
    SCOPED_TRACE(int(source));
    std::unique_ptr<TaskRecords> records = opened(source);
    if (!records) continue;
    ASSERT_TRUE(records->written());
    records->take_lost();
    ASSERT_TRUE(records->written());
    EXPECT_FALSE(records->take_lost());  // a quiet moment loses nothing

    std::thread renamer([] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      ::sched_setaffinity(0, sizeof one, &one);
      // Far more records than a processor's buffer holds.
      for (int n = 0; n < 200'000; ++n) ::prctl(PR_SET_NAME, n % 2 ? "renamer-a" : "renamer-b");
    });
    renamer.join();
    ASSERT_TRUE(records->written());
    EXPECT_EQ(records->take_lost(), source == StartSource::task_records);
    EXPECT_FALSE(records->take_lost());  // told once
  }
}

// A record read from position `from` is whole only where the kernel cannot have been writing
// over it while it was copied: the record it may be writing reaches up to the largest one past
// the head read after the copy, over what lies a ring's size behind that.
TEST(LinuxTaskRecords, ARecordIsWholeOnlyFarEnoughFromTheNextWrite) {
  struct Case {
    uint64_t from, head_after;
    bool whole;
  };
  const uint64_t ring = 4096;
  const Case cases[] = {
      {1000, 1000, true},
      {1000, 1000 + ring - 64, true},
      {1000, 1000 + ring - 24, false},  // a record being written reaches it
      {1000, 1000 + ring, false},
      {1000, 1000 + 3 * ring, false},
      {(uint64_t{1} << 40), (uint64_t{1} << 40) + 100, true},
      {1000, 900, false},  // a head behind the reading is no head
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records_still_whole(ring, c.from, c.head_after), c.whole)
        << c.from << " " << c.head_after;
  }
}

// A shell's command that makes as many processes as its first argument says (a subshell each),
// or executes a shell so many times in a row without a fork.
std::string busy_command(bool executes) {
  if (executes) {
    return "n=$1; if [ \"$n\" -gt 0 ]; then exec /bin/sh -c \"$0\" \"$0\" $((n-1)); fi";
  }
  return "i=0; while [ $i -lt $1 ]; do (exit 0); i=$((i+1)); done";
}

// Processes made and executions past what is kept between two takes count as records lost, as
// records written over do: a caller that keeps a record of each cannot tell them apart from
// what it was told. Fewer lose nothing. The records are read all the while, so none is written
// over.
TEST(LinuxTaskRecords, ProcessesMadeOrExecutedPastTheBoundAreLost) {
  struct Case {
    StartSource source;
    bool executes;
    int count;
    bool lost;
  };
  const int past = static_cast<int>(TaskRecords::kMaxForks) + 100;
  const Case cases[] = {
      {StartSource::tracepoints, true, past, true},
      {StartSource::tracepoints, false, past, true},
      {StartSource::tracepoints, true, 100, false},
      {StartSource::tracepoints, false, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executes ? "executions " : "processes made ") +
                 std::to_string(c.count) + ", source " + std::to_string(int(c.source)));
    std::unique_ptr<TaskRecords> records = opened(c.source);
    if (!records) continue;
    (void)records->take_forks();  // both are wanted from now on
    (void)records->take_execs();
    ASSERT_TRUE(records->written());
    records->take_lost();
    uint64_t openings = records->openings();
    std::string command = busy_command(c.executes);
    std::string count = std::to_string(c.count);
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), command.c_str(), count.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      // Nothing when another test of the machine took a processor offline meanwhile: the
      // events are opened again at the next call.
      (void)records->written();
      records->take_started();  // taken as often as a poller does: never past its own bound
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    (void)records->written();
    ASSERT_TRUE(records->written());
    bool lost = records->take_lost();
    // Events opened again lose what was done while they were closed, whatever the count.
    if (records->openings() != openings) continue;
    EXPECT_EQ(lost, c.lost);
  }
}

// Which of the buffers a waiter may poll say they were woken, without waiting; each says so once.
std::vector<int> woken(const std::vector<int>& waits) {
  std::vector<pollfd> polls;
  for (int fd : waits) polls.push_back({fd, POLLIN, 0});
  std::vector<int> out;
  if (::poll(polls.data(), polls.size(), 0) <= 0) return out;
  for (const pollfd& one : polls) {
    if (one.revents & POLLIN) out.push_back(one.fd);
  }
  return out;
}

// Runs `child` in a forked process and waits for it.
void in_child(const std::function<void()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
}

// Beside the exec tracepoint, a program executed wakes whoever waits on its processor's buffer,
// so the start poller looks at it at once; a process made without a program of its own, or one
// renaming itself, wakes nobody. The task records alone wake nobody: there is nothing to wait on.
// Other programs execute meanwhile, in this pid namespace or another, and wake their processors'
// buffers too: after a fork and a rename, a buffer may be woken only where the records read in
// that try tell of an execution (the one read by the draining included: its wake may come a moment
// after its record). Each exec of the test wakes one every time.
TEST(LinuxTaskRecords, OnlyAnExecWakesAWaiter) {
  for (StartSource source : kSources) {
    SCOPED_TRACE(int(source));
    std::unique_ptr<TaskRecords> records = opened(source);
    if (!records) continue;
    std::vector<int> waits = records->exec_waits();
    if (source == StartSource::task_records) {
      EXPECT_TRUE(waits.empty());
      continue;
    }
    ASSERT_FALSE(waits.empty());
    auto drain = [&] {
      records->written();
      for (int n = 0; n < 1000 && !woken(waits).empty(); ++n) {
      }
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint64_t executions = records->executions_read();
      drain();
      in_child([] {});
      in_child([] { ::prctl(PR_SET_NAME, "renamed"); });
      bool woke = !woken(waits).empty();
      records->written();
      EXPECT_TRUE(!woke || records->executions_read() > executions) << attempt;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      drain();
      in_child([] { ::execl("/bin/true", "true", nullptr); });
      EXPECT_FALSE(woken(waits).empty());
    }
  }
}

// The perf event descriptors this process holds.
std::vector<int> perf_events() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[perf_event]") {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

// An event the kernel switched off (as it does to a processor's event when the processor goes
// offline, and leaves so when it comes back) writes no records: its enabled time stops. Asking
// an event wakes its processor, so the events are asked at the check after the offline sign moved
// (a processor went offline, the machine slept), and otherwise once every kEventCheckMs; found
// switched off, they are opened again.
TEST(LinuxTaskRecords, OpensTheEventsAgainWhenOneWasSwitchedOff) {
  struct Case {
    const char* what;
    bool sign_moves;
    uint64_t found_within_ms;
  };
  for (const Case& c : {Case{"after the offline sign moved", true, TaskRecords::kProcessorCheckMs},
                        Case{"without a sign", false, TaskRecords::kEventCheckMs}}) {
    SCOPED_TRACE(c.what);
    uint64_t now = 5000;
    uint64_t sign = 7;
    TaskRecords records([&now] { return now; }, [&sign] { return std::optional<uint64_t>(sign); });
    if (!watched(records)) GTEST_SKIP() << "the kernel refuses to let this user watch the tasks";
    // Running events pass the check, asked or not.
    ++sign;
    now += TaskRecords::kProcessorCheckMs;
    ASSERT_TRUE(records.written());
    now += TaskRecords::kProcessorCheckMs;
    ASSERT_TRUE(records.written());
    std::vector<int> events = perf_events();
    ASSERT_FALSE(events.empty());

    ASSERT_EQ(::ioctl(events.back(), PERF_EVENT_IOC_DISABLE, 0), 0);
    if (c.sign_moves) ++sign;
    uint64_t switched_off_at = now;
    uint64_t found_after = 0;
    while (found_after == 0 && now - switched_off_at < 2 * TaskRecords::kEventCheckMs) {
      now += TaskRecords::kProcessorCheckMs / 2;
      if (!records.written()) found_after = now - switched_off_at;
    }
    EXPECT_GT(found_after, 0u);
    EXPECT_LE(found_after, c.found_within_ms);
    if (!c.sign_moves) {
      EXPECT_GT(found_after, TaskRecords::kProcessorCheckMs);
    }

    std::optional<uint64_t> reopened = records.written();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(perf_events().size(), events.size());
    ++sign;
    now += TaskRecords::kProcessorCheckMs;
    EXPECT_TRUE(records.written());  // all running again
    records.take_started();
    WaitingChild child;
    EXPECT_GT(records.written().value_or(0), *reopened);
    EXPECT_TRUE(holds(records.take_started(), child.pid()));
  }
}

// A program the agent starts must not hold the kernel's event descriptors.
TEST(LinuxTaskRecords, TheDescriptorsCloseOnExec) {
  TaskRecords records;
  if (!watched(records)) GTEST_SKIP() << "the kernel refuses to let this user watch the tasks";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target != "anon_inode:[perf_event]") continue;
    ++seen;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace brevant::platform::linux_backend
