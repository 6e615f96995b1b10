#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/exec_marks.h"

namespace brevant::platform::linux_backend {
namespace {

using Pids = std::vector<uint32_t>;

// A process table the test changes between looks: pid -> (start, exec mark), and the
// processor time each has had.
struct Table {
  std::map<uint32_t, ProgramMark> processes;
  // pid -> processor time (nothing: unreadable); a listed pid not here has run since each look.
  std::map<uint32_t, std::optional<uint64_t>> cpu;
  uint64_t ticks = 0;
  Pids read;  // the pids whose marks were read, in order
  std::function<void(uint32_t)> after_mark_read = [](uint32_t) {};

  Pids listed() const {
    Pids pids;
    for (const auto& [pid, mark] : processes) pids.push_back(pid);
    return pids;
  }
  ExecMarks marks() {
    return ExecMarks(
        [this](uint32_t pid) -> std::optional<ProgramMark> {
          read.push_back(pid);
          auto it = processes.find(pid);
          if (it == processes.end()) return std::nullopt;
          ProgramMark mark = it->second;
          after_mark_read(pid);
          return mark;
        },
        [this](uint32_t pid) -> std::optional<uint64_t> {
          if (!processes.contains(pid)) return std::nullopt;
          auto it = cpu.find(pid);
          return it != cpu.end() ? it->second : ++ticks;
        });
  }
};

// After records were lost, every process is compared with the program it ran at its last look:
// one that executed a program (another exec mark) or whose id went to a new process (another
// start) is found; an exec mark the kernel hides (0) tells nothing, the start still does.
TEST(ExecMarks, ACompareFindsEveryProcessThatRunsAnotherProgramSinceItsLastLook) {
  struct Case {
    const char* what;
    ProgramMark before;
    std::optional<ProgramMark> after;  // nothing: ended
    bool found;
  };
  const Case cases[] = {
      {"runs on", {100, 7}, ProgramMark{100, 7}, false},
      {"executed a program", {100, 7}, ProgramMark{100, 8}, true},
      {"its id went to a new process", {100, 7}, ProgramMark{200, 7}, true},
      {"mark hidden since", {100, 7}, ProgramMark{100, 0}, false},
      {"mark hidden before", {100, 0}, ProgramMark{100, 8}, false},
      {"hidden, new process", {100, 0}, ProgramMark{200, 0}, true},
      {"ended", {100, 7}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table table;
    table.processes = {{10, {5, 1}}, {500, c.before}, {900, {9, 3}}};
    ExecMarks marks = table.marks();
    marks.note_listing(table.listed());
    if (c.after) {
      table.processes[500] = *c.after;
    } else {
      table.processes.erase(500);
    }
    Pids changed;
    marks.compare(table.listed(), changed);
    EXPECT_EQ(changed, c.found ? Pids{500} : Pids{});
    // Compared, the marks are those of now: nothing is found twice.
    changed.clear();
    marks.compare(table.listed(), changed);
    EXPECT_EQ(changed, Pids{});
  }
}

// A process's mark is read when a listing first shows it, or when the records say it began
// anew, so it is never newer than the poller's own look at it: what it runs after that look is
// found, however it came. A listing reads only the processes it shows for the first time, and
// forgets the ended ones.
TEST(ExecMarks, KeepsTheMarkOfTheLookTheStartWasReportedAt) {
  Table table;
  table.processes = {{10, {5, 1}}};
  ExecMarks marks = table.marks();
  marks.note_listing(table.listed());
  EXPECT_EQ(table.read, Pids{10});

  // 20 shows in a listing (its record was lost), then executes a program before the compare.
  table.processes[20] = {6, 2};
  table.read.clear();
  marks.note_listing(table.listed());
  EXPECT_EQ(table.read, Pids{20});
  table.processes[20] = {6, 22};
  // 30 is told by its record before any listing shows it, then executes a program.
  table.processes[30] = {7, 3};
  marks.refresh(Pids{30});
  table.processes[30] = {7, 33};
  // 10 ends; 40 starts and shows only in the compare's listing: nothing to compare it with.
  table.processes.erase(10);
  table.processes[40] = {8, 4};
  Pids changed;
  marks.compare(table.listed(), changed);
  EXPECT_EQ(changed, (Pids{20, 30}));
  EXPECT_EQ(marks.size(), 3u);

  // A start the records told of is read again, so its next program is found too.
  table.processes[40] = {8, 44};
  marks.refresh(Pids{40});
  table.processes[40] = {8, 444};
  changed.clear();
  marks.compare(table.listed(), changed);
  EXPECT_EQ(changed, Pids{40});
}

// A process whose processor time has not moved since its mark was read has run nothing, so runs
// the same program: the comparison reads again only the marks of the processes that ran, or
// whose time it cannot tell.
TEST(ExecMarks, ACompareReadsAgainOnlyTheMarksOfProcessesThatRan) {
  struct Case {
    const char* what;
    std::optional<uint64_t> time_before, time_after;
    ProgramMark after;
    bool read, found;
  };
  const Case cases[] = {
      {"slept", 40, 40, {100, 7}, false, false},
      {"ran the same program", 40, 41, {100, 7}, true, false},
      {"ran and executed a program", 40, 41, {100, 8}, true, true},
      {"its id went to a new process", 40, 90, {200, 7}, true, true},
      {"no time known before", 0, 0, {100, 8}, true, true},
      {"time unreadable before", std::nullopt, 40, {100, 8}, true, true},
      {"time unreadable now", 40, std::nullopt, {100, 8}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table table;
    table.processes = {{10, {5, 1}}, {500, {100, 7}}};
    table.cpu = {{10, 3}, {500, c.time_before}};
    ExecMarks marks = table.marks();
    marks.note_listing(table.listed());
    table.processes[500] = c.after;
    table.cpu[500] = c.time_after;
    table.read.clear();
    Pids changed;
    marks.compare(table.listed(), changed);
    EXPECT_EQ(table.read, c.read ? Pids{500} : Pids{});
    EXPECT_EQ(changed, c.found ? Pids{500} : Pids{});
  }
}

// The time is read before the mark: a process that runs (and executes a program) just after its
// mark was read has another time at the next comparison, which then finds its program.
TEST(ExecMarks, AProcessThatRunsJustAfterItsMarkWasReadIsComparedAgain) {
  Table table;
  table.processes = {{500, {100, 7}}};
  table.cpu = {{500, 40}};
  table.after_mark_read = [&](uint32_t pid) {
    table.processes[pid] = {100, 8};
    table.cpu[pid] = 41;
    table.after_mark_read = [](uint32_t) {};
  };
  ExecMarks marks = table.marks();
  marks.note_listing(table.listed());
  Pids changed;
  marks.compare(table.listed(), changed);
  EXPECT_EQ(changed, Pids{500});
}

}  // namespace
}  // namespace brevant::platform::linux_backend
