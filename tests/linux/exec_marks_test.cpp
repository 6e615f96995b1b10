#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/exec_marks.h"

namespace brevant::platform::linux_backend {
namespace {

using Pids = std::vector<uint32_t>;

// A process table the test changes between looks: pid -> (start, exec mark).
struct Table {
  std::map<uint32_t, ProgramMark> processes;
  Pids read;  // the pids whose marks were read, in order

  Pids listed() const {
    Pids pids;
    for (const auto& [pid, mark] : processes) pids.push_back(pid);
    return pids;
  }
  ExecMarks marks() {
    return ExecMarks([this](uint32_t pid) -> std::optional<ProgramMark> {
      read.push_back(pid);
      auto it = processes.find(pid);
      if (it == processes.end()) return std::nullopt;
      return it->second;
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

}  // namespace
}  // namespace brevant::platform::linux_backend
