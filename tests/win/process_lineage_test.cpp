#include <gtest/gtest.h>

#include <set>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

using Pids = std::vector<uint32_t>;
using Start = LineageView::Start;

TEST(ProcessLineage, WhatBeganUnderAProcessIsItsOwnWhereverItRunsNow) {
  struct Case {
    const char* label;
    std::vector<Start> starts;  // pid, the process it began under, time
    std::set<uint32_t> running;
    std::size_t limit;
    Pids under_10;
  };
  const Case cases[] = {
      {"a child that still runs", {{10, 1, 5}, {11, 10, 6}}, {10, 11}, 64, {11}},
      {"a daemon: fork, setsid, fork; the first two are gone",
       {{10, 1, 5}, {11, 10, 6}, {12, 11, 7}, {13, 12, 8}},
       {10, 13},
       64,
       {13}},
      {"what the children started, taken where it is left",
       {{10, 1, 5}, {11, 10, 6}, {12, 11, 7}, {13, 11, 8}},
       {10, 11, 12, 13},
       64,
       {11}},
      {"records of several processors, read one processor after another",
       {{13, 12, 8}, {10, 1, 5}, {12, 11, 7}, {11, 10, 6}},
       {10, 13},
       64,
       {13}},
      {"what an earlier process with the same id started is not its own",
       {{20, 10, 2}, {10, 1, 5}, {11, 10, 6}},
       {10, 11, 20},
       64,
       {11}},
      {"the id of a gone child went to a later process: what that one started is not its own",
       {{10, 1, 5}, {11, 10, 6}, {12, 11, 7}, {11, 99, 9}, {30, 11, 10}},
       {10, 12, 11, 30},
       64,
       {12}},
      {"a child that is gone and started nothing", {{10, 1, 5}, {11, 10, 6}}, {10}, 64, {}},
      {"a process whose own start is not recorded: everything recorded under its id",
       {{11, 10, 6}, {12, 10, 7}},
       {10, 11, 12},
       64,
       {11, 12}},
      {"at most the limit",
       {{10, 1, 5}, {11, 10, 6}, {12, 10, 7}, {13, 10, 8}},
       {10, 11, 12, 13},
       2,
       {11, 12}},
  };
  for (const Case& c : cases) {
    LineageView view(c.starts);
    auto listed = [&](uint32_t pid) { return c.running.contains(pid); };
    EXPECT_EQ(view.started_under(10, listed, c.limit), c.under_10) << c.label;
  }
}

TEST(ProcessLineage, KeepsTheNewestStartsAndNotesALookedUpProcessOnce) {
  ProcessLineage lineage;
  auto all = [](uint32_t) { return true; };
  lineage.note_lookup(11, 10, 500);
  lineage.note_lookup(11, 1, 500);  // looked up again (it ran another program): the same process
  EXPECT_EQ(lineage.view().started_under(10, all, 64), Pids{11});
  EXPECT_EQ(lineage.view().started_under(1, all, 64), Pids{});
  lineage.note_lookup(11, 1, 900);  // a new process took the id
  EXPECT_EQ(lineage.view().started_under(1, all, 64), Pids{11});
  EXPECT_EQ(lineage.view().started_under(10, all, 64), Pids{});

  std::vector<platform::ProcessFork> forks;
  for (uint32_t pid = 1000; pid < 1000 + ProcessLineage::kMaxStarts; ++pid)
    forks.push_back({pid, 20, pid});
  lineage.note_forks(forks);
  EXPECT_EQ(lineage.view().started_under(20, all, SIZE_MAX).size(), ProcessLineage::kMaxStarts);
  // The lookups above were the oldest: forgotten.
  EXPECT_EQ(lineage.view().started_under(1, all, 64), Pids{});
}

// The start poller notes where each start began: from the system's records of processes made
// where it keeps them (a process that lived a moment included), else from its own lookups.
TEST(ProcessLineage, ThePollerNotesTheRecordsOrElseItsLookups) {
  for (bool records : {true, false}) {
    fakes::FakePlatform fake;
    fake.processes.keeps_forks = records;
    fake.processes.add({.pid = 10, .parent = 4, .path = "C:\\sh.exe", .start = 100});
    auto lineage = std::make_shared<ProcessLineage>();
    ProcessStartPoller poller(lineage);
    auto jobs = make_channel<ProcessStart>();

    // 10 makes 11, which makes 12 and is gone before any pass; 12 runs under 1 now.
    fake.processes.record_fork(11, 10);
    fake.processes.record_fork(12, 11);
    fake.processes.add(
        {.pid = 12, .parent = 1, .path = "C:\\w.exe", .start = 300, .command_line = "w"});
    ASSERT_TRUE(poller.pass(jobs.first));
    ASSERT_TRUE(jobs.second.try_recv());

    auto running = [&](uint32_t pid) { return fake.processes.get(pid).has_value(); };
    Pids expected = records ? Pids{12} : Pids{};
    EXPECT_EQ(lineage->view().started_under(10, running, 64), expected) << records;
    // Without records the parent the lookup found is all there is.
    expected = records ? Pids{} : Pids{12};
    EXPECT_EQ(lineage->view().started_under(1, running, 64), expected) << records;
  }
}

}  // namespace
}  // namespace brevant
