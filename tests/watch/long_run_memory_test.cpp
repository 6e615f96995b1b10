// What a long run remembers stays bounded: acted-on processes leave once they are gone, and the
// acted-on pairs and reported cases keep the newest 10,000.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/watch_world.h"

namespace brevant::testing {
namespace {

TEST(LongRunMemory, AnActedOnPairLeavesOnlyWhenItsProcessIsGone) {
  World world(true, 2);
  ProcessEntry listed = world.add(50, 4, "a.exe");
  // Runs, but the cycle's copy was taken before it started.
  ProcessEntry unlisted = world.add(51, 4, "b.exe");
  std::erase_if(world.snapshot->lock()->processes,
                [](const ProcessEntry& row) { return row.pid == 51; });
  ProcessPair gone{52, 77};
  ProcessPair reused{50, listed.start - 1};  // pid 50 now runs another process
  world.state.paused_pairs = {{50, listed.start}, {51, unlisted.start}, gone, reused};
  world.cycle();
  EXPECT_EQ(world.state.paused_pairs,
            (decltype(world.state.paused_pairs){{50, listed.start}, {51, unlisted.start}}));
}

TEST(LongRunMemory, AnUnreadableProcessTableDropsNoActedOnPair) {
  World world(true, 2);  // its snapshot lists no process
  world.state.paused_pairs = {{52, 77}};
  world.cycle();
  EXPECT_TRUE(world.state.paused_pairs.contains({52, 77}));
}

TEST(LongRunMemory, ActedOnPairsAndReportedCasesKeepTheNewest10000) {
  WatchState state = new_watch_context(nullptr, true, kSalt, 2, "");
  for (uint32_t pid = 1; pid <= kMaxActedOnPairs + 1; ++pid) state.paused_pairs.insert({pid, 5});
  EXPECT_EQ(state.paused_pairs.size(), kMaxActedOnPairs);
  EXPECT_FALSE(state.paused_pairs.contains({1, 5}));
  EXPECT_TRUE(state.paused_pairs.contains({2, 5}));

  auto reported = [](std::size_t n) {
    return Json{{"key", "case " + std::to_string(n)}, {"level", "SUSPECT"}, {"score", 6}};
  };
  std::vector<Json> cases;
  for (std::size_t n = 0; n <= kMaxReportedCases; ++n) cases.push_back(reported(n));
  remember_reported(state, cases, kT0);
  EXPECT_EQ(state.reported.size(), kMaxReportedCases);
  EXPECT_FALSE(state.reported.contains("case 0"));
  EXPECT_TRUE(state.reported.contains("case 1"));
  // A case reported again is the newest: the next new one pushes out the one after it.
  remember_reported(state, {reported(1), reported(kMaxReportedCases + 1)}, kT0 + 1);
  EXPECT_TRUE(state.reported.contains("case 1"));
  EXPECT_FALSE(state.reported.contains("case 2"));
  EXPECT_EQ(state.reported.at("case 1").time, kT0 + 1);
}

}  // namespace
}  // namespace brevant::testing
