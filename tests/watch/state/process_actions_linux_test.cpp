// The actions on real processes: `sleep` children of this test, acted on by their exact
// (pid, start) through the Linux backend.
#include <gtest/gtest.h>

#include "support/sleep_child.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using testing::SleepChild;

ProcessEntry entry(const SleepChild& child, uint64_t start) {
  return ProcessEntry{"sleep", "", start, child.pid(), 0};
}

TEST(ProcessActionsOnLinux, ASleepChildIsPausedResumedAndEndedByItsExactStart) {
  SleepChild child;
  ASSERT_GT(child.pid(), 0u);
  ASSERT_GT(child.start(), 0u);

  // Another start is another process: nothing happens to the child.
  EXPECT_TRUE(pause_processes(std::vector{entry(child, child.start() + 1)}).empty());
  EXPECT_EQ(child.state_after('S'), 'S');

  std::vector<ProcessEntry> rows{entry(child, child.start())};
  EXPECT_EQ(pause_processes(rows), (std::vector<ProcessPair>{{child.pid(), child.start()}}));
  EXPECT_EQ(child.state_after('T'), 'T');

  EXPECT_EQ(platform::processes().resume(child.pid(), child.start()),
            platform::ProcessActionResult::done);
  EXPECT_EQ(child.state_after('S'), 'S');

  EXPECT_EQ(kill_processes(std::vector{entry(child, child.start() + 1)}), 0u);
  EXPECT_EQ(child.state_after('S'), 'S');
  EXPECT_EQ(kill_processes(rows), 1u);
  EXPECT_TRUE(child.ended());
}

}  // namespace
}  // namespace brevant
