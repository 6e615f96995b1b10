#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/proc_files.h"
#include "platform/linux/task_records.h"
#include "support/temp_folder.h"

namespace brevant::platform::linux_backend {
namespace {

TEST(TaskCounts, ReadFromTheLoadLine) {
  struct Case {
    const char* line;
    std::optional<TaskCounts> counts;
  };
  const Case cases[] = {
      {"0.50 0.40 0.30 2/306 8506\n", TaskCounts{306, 8506, std::nullopt}},
      {"12.33 11.75 13.73 15/4194304 4194303", TaskCounts{4194304, 4194303, std::nullopt}},
      {"0.00 0.00 0.00 1/1 0\n", TaskCounts{1, 0, std::nullopt}},
      {"0.50 0.40 0.30 2 306 8506\n", std::nullopt},
      {"0.50 0.40 0.30 2/306\n", std::nullopt},
      {"0.50 0.40 0.30 2/306 x\n", std::nullopt},
      {"0.50 0.40 0.30 2/-1 8506\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_task_counts(c.line), c.counts) << c.line;
}

void shows_every_start_and_end(ProcPidReader& reader);

bool lists(ProcPidReader& reader, pid_t pid) {
  std::vector<uint32_t> pids;
  EXPECT_TRUE(reader.read(pids));
  return std::find(pids.begin(), pids.end(), static_cast<uint32_t>(pid)) != pids.end();
}

// The reader gives a list again while nothing started or ended, and says so when asked: a
// process that starts or ends must show in the very next list, and in the very next answer
// whether the last list still holds, however many lists and answers came before.
// Three signs are tried: the task counts, and the kernel's task records where this machine lets
// them be watched, as a count and as the list kept from what they tell.
TEST(ProcPidReader, ShowsEveryStartAndEndAtOnce) {
  TaskRecords records;
  bool records_watched = records.written().has_value();
  for (int sign : {0, 1, 2}) {
    SCOPED_TRACE(sign == 0 ? "task counts" : sign == 1 ? "task records" : "kept from the records");
    if (sign > 0 && !records_watched) {
      if (::geteuid() == 0) ADD_FAILURE() << "root could not watch the task records";
      continue;
    }
    ProcPidSources sources;
    if (sign > 0) sources.task_records = [&records] { return records.written(); };
    if (sign == 2) {
      sources.list_changes = [&records](std::vector<TaskEvent>& changes) {
        return records.take_list_changes(changes);
      };
    }
    ProcPidReader reader(sources);
    shows_every_start_and_end(reader);
  }
}

void shows_every_start_and_end(ProcPidReader& reader) {
  for (bool ask_first : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < round; ++i) {
        if (!ask_first || !reader.unchanged()) lists(reader, getpid());
      }
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (;;) pause();
      }
      if (ask_first) {
        EXPECT_FALSE(reader.unchanged()) << round;
      }
      EXPECT_TRUE(lists(reader, child)) << round;
      EXPECT_TRUE(lists(reader, getpid())) << round;
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      if (ask_first) {
        EXPECT_FALSE(reader.unchanged()) << round;
      }
      EXPECT_FALSE(lists(reader, child)) << ask_first << round;
    }
  }
  // Ascending, as the folder lists them, and the kernel's own entries left out.
  std::vector<uint32_t> pids;
  ASSERT_TRUE(reader.read(pids));
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 0u), 0);
}

// A /proc of the test's making: a folder per process, "loadavg" with the task counts, "self".
class FakeProc {
 public:
  explicit FakeProc(bool own_self) {
    std::string self = std::to_string(own_self ? getpid() : getpid() + 1);
    std::filesystem::create_directory_symlink(self, folder_.file("self"));
  }
  const std::string& path() const { return folder_.path(); }
  void set(uint64_t tasks, uint64_t last_pid) {
    folder_.write("loadavg", "0.00 0.00 0.00 1/" + std::to_string(tasks) + " " +
                                 std::to_string(last_pid) + "\n");
  }
  void add(uint32_t pid) { std::filesystem::create_directory(folder_.file(std::to_string(pid))); }
  void remove(uint32_t pid) { std::filesystem::remove(folder_.file(std::to_string(pid))); }

 private:
  testing::TempFolder folder_;
};

// The reader takes the folder again as soon as a task shows whose id was handed out before the
// last listing, even when an exit has made the counts equal again, and only then (or where it
// cannot follow the ids, every kMaxListReuses + 1 times, and at least once every kMaxListAgeMs).
TEST(ProcPidReader, ListsAgainWhenATaskUnderWayAtTheListingShows) {
  struct Step {
    uint64_t tasks, last_pid;              // the counts from now on
    std::vector<uint32_t> add, remove;     // process folders made and removed
    uint64_t advance_ms;                   // the clock moves on before the step
    int times;                             // the step is taken so many times
    bool unchanged;                        // what the reader answers each time
    std::vector<uint32_t> listed, absent;  // in the list the caller holds after the last time
  };
  struct Case {
    const char* label;
    bool own_self;  // "self" names this process: the folder numbers ids as the kernel's last pid
    std::vector<Step> steps;
  };
  const int reuses = ProcPidReader::kMaxListReuses;
  const uint64_t age = ProcPidReader::kMaxListAgeMs;
  const Case cases[] = {
      {"a start under way at the listing shows, an exit evens the counts",
       true,
       {{4, 104, {}, {}, 0, 1, false, {103}, {104}},
        {4, 104, {104}, {100}, 1, 1, false, {104}, {100}}}},
      {"it shows late in its second",
       true,
       {{4, 104, {}, {}, 0, 1, false, {}, {104}},
        {4, 104, {}, {}, 100, 8, true, {}, {104}},
        {4, 104, {104}, {100}, age - 200, 1, false, {104}, {100}}}},
      {"two under way, one ended: the other still shows",
       true,
       {{4, 105, {}, {}, 0, 1, false, {}, {104, 105}},
        {4, 105, {105}, {100}, 1, 1, false, {105}, {100, 104}},
        {4, 105, {}, {}, 1, 5, true, {105}, {104}}}},
      {"nothing under way: the list holds until a second has passed",
       true,
       {{4, 103, {}, {}, 0, reuses * 3, true, {103}, {}},
        {4, 103, {}, {}, age - 1, 1, true, {}, {}},
        {4, 103, {104}, {100}, 1, 1, false, {104}, {100}}}},
      {"too many ids handed out to follow",
       true,
       {{4, 200, {}, {}, 0, 1, false, {}, {150}},
        {4, 200, {150}, {100}, 1, reuses, true, {}, {150}},
        {4, 200, {}, {}, 1, 1, false, {150}, {100}}}},
      {"the last pid went back: the ids wrapped around",
       true,
       {{4, 50, {}, {}, 0, 1, false, {}, {40}},
        {4, 50, {40}, {100}, 1, reuses, true, {}, {40}},
        {4, 50, {}, {}, 1, 1, false, {40}, {100}}}},
      {"a /proc of another pid namespace",
       false,
       {{4, 104, {}, {}, 0, 1, false, {}, {104}},
        {4, 104, {104}, {100}, 1, reuses, true, {}, {104}},
        {4, 104, {}, {}, 1, 1, false, {104}, {100}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeProc proc(c.own_self);
    uint64_t now = 5000;
    ProcPidReader reader(ProcPidSources{proc.path(), [&now] { return now; }, nullptr, nullptr});
    std::vector<uint32_t> pids;
    // Three listings before the steps: the first one's ids cannot be followed, the second
    // follows those handed out since, the third is taken once the first's doubt is over.
    for (uint32_t pid : {1u, 100u, 101u, 102u}) proc.add(pid);
    proc.set(4, 102);
    ASSERT_TRUE(reader.read(pids));
    proc.remove(101);
    proc.add(103);
    proc.set(4, 103);
    ASSERT_TRUE(reader.read(pids));
    now += age;
    ASSERT_TRUE(reader.read(pids));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      for (uint32_t pid : step.add) proc.add(pid);
      for (uint32_t pid : step.remove) proc.remove(pid);
      proc.set(step.tasks, step.last_pid);
      now += step.advance_ms;
      for (int time = 0; time < step.times; ++time) {
        // As the start poller asks: a list only when the last one no longer holds.
        bool unchanged = reader.unchanged();
        EXPECT_EQ(unchanged, step.unchanged) << "step " << i << ", time " << time;
        if (unchanged) continue;
        pids.clear();
        ASSERT_TRUE(reader.read(pids));
      }
      for (uint32_t pid : step.listed) {
        EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << i << " " << pid;
      }
      for (uint32_t pid : step.absent) {
        EXPECT_EQ(std::find(pids.begin(), pids.end(), pid), pids.end()) << i << " " << pid;
      }
    }
  }
}

// Where the kernel's task records are watched, they alone tell whether the last list holds;
// at a call that cannot read them the task counts are taken, and a sign of the other kind never
// counts as unchanged. The folder is listed at least once every kMaxListAgeMs all the same.
TEST(ProcPidReader, TheTaskRecordsTellWhetherTheListHolds) {
  struct Step {
    const char* label;
    std::optional<uint64_t> records;    // what the records give from now on
    uint64_t tasks, last_pid;           // the counts from now on
    std::vector<uint32_t> add, remove;  // process folders made and removed
    uint64_t advance_ms;
    bool unchanged;                // what the reader answers
    std::vector<uint32_t> listed;  // the list the caller holds after the step
  };
  const uint64_t age = ProcPidReader::kMaxListAgeMs;
  const Step steps[] = {
      {"the counts move, the records do not", 40, 3, 101, {101}, {}, 1, true, {1, 100}},
      {"the records move", 80, 3, 101, {}, {}, 1, false, {1, 100, 101}},
      {"a start and an exit, counts even", 120, 3, 102, {102}, {101}, 1, false, {1, 100, 102}},
      {"nothing moves", 120, 3, 102, {}, {}, 1, true, {1, 100, 102}},
      {"the records cannot be read", std::nullopt, 3, 102, {}, {}, 1, false, {1, 100, 102}},
      {"the counts then hold", std::nullopt, 3, 102, {}, {}, 1, true, {1, 100, 102}},
      {"the records are back", 120, 3, 102, {}, {}, 1, false, {1, 100, 102}},
      {"a second without a listing", 120, 3, 102, {103}, {}, age, false, {1, 100, 102, 103}},
  };
  FakeProc proc(true);
  uint64_t now = 5000;
  std::optional<uint64_t> records = 40;
  ProcPidReader reader(
      ProcPidSources{proc.path(), [&now] { return now; }, [&records] { return records; }, nullptr});
  for (uint32_t pid : {1u, 100u}) proc.add(pid);
  proc.set(2, 100);
  std::vector<uint32_t> pids;
  ASSERT_TRUE(reader.read(pids));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    for (uint32_t pid : step.add) proc.add(pid);
    for (uint32_t pid : step.remove) proc.remove(pid);
    proc.set(step.tasks, step.last_pid);
    records = step.records;
    now += step.advance_ms;
    bool unchanged = reader.unchanged();
    EXPECT_EQ(unchanged, step.unchanged);
    if (!unchanged) {
      pids.clear();
      ASSERT_TRUE(reader.read(pids));
    }
    std::vector<uint32_t> held = pids;
    std::sort(held.begin(), held.end());  // a folder of the test's making is not in order
    EXPECT_EQ(held, step.listed);
  }
}

// Where the records tell what changed in the list, the reader keeps the list from them and reads
// the folder only once a second, when asked to, or after records were lost (then at each move
// of the records, until a listing is followed by records read whole). A listing that shows a
// process the records never told of is told as records lost; one whose end was read and that the
// folder still shows (its parent has not collected it) is not listed, nor missed.
TEST(ProcPidReader, KeepsTheListFromTheRecordsBetweenListings) {
  using Kind = TaskEvent::Kind;
  struct Step {
    const char* label;
    std::vector<uint32_t> add, remove;  // process folders made and removed
    std::vector<TaskEvent> changes;     // what the records read tell
    bool whole;                         // the records were read whole
    uint64_t advance_ms;
    bool list_next;                // the caller asks for a listing first
    std::vector<uint32_t> listed;  // the list the caller holds after the step
    bool folder_read;
    bool missed;
  };
  const uint64_t age = ProcPidReader::kMaxListAgeMs;
  const Step steps[] = {
      {"a process made", {101}, {}, {{Kind::made, 101}}, true, 1, false, {1, 100, 101}, false,
       false},
      {"one ended", {}, {100}, {{Kind::ended, 100}}, true, 1, false, {1, 101}, false, false},
      {"an execution of an id the list lacks", {102}, {}, {{Kind::executed, 102}}, true, 1, false,
       {1, 101, 102}, false, false},
      {"a folder no record told of shows only at a listing", {103}, {}, {{Kind::made, 104}}, true,
       1, false, {1, 101, 102, 104}, false, false},
      {"a second has passed", {104}, {}, {}, true, age, false, {1, 101, 102, 103, 104}, true,
       true},
      {"asked for a listing", {105}, {}, {{Kind::made, 105}}, true, 1, true,
       {1, 101, 102, 103, 104, 105}, true, false},
      {"records lost", {106}, {}, {{Kind::made, 106}}, false, 1, false,
       {1, 101, 102, 103, 104, 105, 106}, true, false},
      {"whole again: kept from them", {}, {}, {{Kind::made, 107}}, true, 1, false,
       {1, 101, 102, 103, 104, 105, 106, 107}, false, false},
  };
  FakeProc proc(true);
  uint64_t now = 5000;
  uint64_t records = 40;
  std::vector<TaskEvent> changes;
  bool whole = true;
  ProcPidSources sources{proc.path(), [&now] { return now; },
                         [&records] { return std::optional<uint64_t>(records); },
                         [&](std::vector<TaskEvent>& out) {
                           out.insert(out.end(), changes.begin(), changes.end());
                           changes.clear();
                           return std::exchange(whole, true);
                         }};
  ProcPidReader reader(sources);
  for (uint32_t pid : {1u, 100u}) proc.add(pid);
  std::vector<uint32_t> pids;
  ASSERT_TRUE(reader.read(pids));
  ASSERT_EQ(reader.listings(), 1u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    for (uint32_t pid : step.add) proc.add(pid);
    for (uint32_t pid : step.remove) proc.remove(pid);
    changes = step.changes;
    whole = step.whole;
    records += 10;
    now += step.advance_ms;
    if (step.list_next) reader.list_next();
    uint64_t listings = reader.listings();
    EXPECT_FALSE(reader.unchanged());
    pids.clear();
    ASSERT_TRUE(reader.read(pids));
    EXPECT_EQ(pids, step.listed);
    EXPECT_EQ(reader.last_list(), step.listed);
    EXPECT_EQ(reader.listings() != listings, step.folder_read);
    EXPECT_EQ(reader.take_missed(), step.missed);
    EXPECT_TRUE(reader.unchanged());  // nothing moved since
  }
}

}  // namespace
}  // namespace brevant::platform::linux_backend
