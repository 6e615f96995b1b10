/*
 * Runs pause_processes and kill_processes against the fake platform's process table. Each test
 * fills the table, then passes a separate listing whose pids and starts partly disagree with it,
 * as happens when processes come and go after a listing is taken. Both the returned value and the
 * state left in the table are checked, so a skipped row must be neither acted on nor reported.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using fakes::FakePlatform;
using fakes::FakeProcess;

ProcessEntry row(uint32_t pid, uint64_t start) {
  return ProcessEntry{"tool.exe", "C:\\tools\\tool.exe", start, pid, 1};
}

TEST(ProcessActions, PauseActsOnlyOnOrdinaryProcessesWithTheirOwnStart) {
  FakePlatform fake;
  fake.processes.add(FakeProcess{.pid = 4, .name = "System", .start = 7});
  fake.processes.add(FakeProcess{.pid = 100, .name = "tool.exe", .start = 1000});
  fake.processes.add(FakeProcess{.pid = 101, .name = "tool.exe", .start = 2000});
  fake.processes.add(FakeProcess{.pid = 103, .name = "tool.exe", .start = 3000});

  // 0 and 4 are the system's; 101 is now another process; 102 exited after the listing.
  std::vector<ProcessEntry> rows{row(0, 0),      row(4, 7),      row(100, 1000),
                                 row(101, 1999), row(102, 5000), row(103, 3000)};
  EXPECT_EQ(pause_processes(rows), (std::vector<ProcessPair>{{100, 1000}, {103, 3000}}));
  EXPECT_EQ(fake.processes.get(4)->suspend_count, 0);
  EXPECT_EQ(fake.processes.get(100)->suspend_count, 1);
  EXPECT_EQ(fake.processes.get(101)->suspend_count, 0);
  EXPECT_EQ(fake.processes.get(103)->suspend_count, 1);

  EXPECT_TRUE(pause_processes({}).empty());
}

TEST(ProcessActions, KillEndsTheDeepestDescendantFirstWithExitCodeOne) {
  FakePlatform fake;
  for (uint32_t pid : {4u, 200u, 201u, 202u, 203u})
    fake.processes.add(FakeProcess{.pid = pid, .name = "tool.exe", .start = pid * 10ull});

  // Pid 4 has an ordinary name and a matching start here, so its number alone spares it; 203
  // really started at 2030, and 204 is not in the table.
  std::vector<ProcessEntry> rows{row(200, 2000), row(201, 2010), row(4, 40),
                                 row(202, 2020), row(203, 9999), row(204, 2040)};
  EXPECT_EQ(kill_processes(rows), 3u);
  // Each row names parent 1, so depth comes from the listing's order, parents first, and the rows
  // are ended from last to first.
  EXPECT_EQ(fake.processes.terminated(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{202, 1}, {201, 1}, {200, 1}}));
  EXPECT_TRUE(fake.processes.get(4).has_value());
  EXPECT_TRUE(fake.processes.get(203).has_value());
  EXPECT_EQ(kill_processes({}), 0u);
}

}  // namespace
}  // namespace brevant
