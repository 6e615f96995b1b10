/*
 * Checks the rules that settle how a watch session starts: the mode's flags, the agent's chain of
 * parent processes, the decision delay, the learning period and what web watching looks at. Pure
 * helpers get literal inputs, while the learning period, first-run and web tests work on real
 * files in a temporary folder, with a fake platform supplying the clock and file failures. The
 * learning tests share one fixture whose state carries over between calls, so each later call also
 * shows that old values are replaced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "fakes/fake_platform.h"
#include "support/links.h"
#include "support/temp_folder.h"
#include "watch/watch.h"

namespace brevant {
namespace {

using testing::TempFolder;

constexpr double kNow = 1700000000.0;
const std::string kValidId = "0123456789abcdef0123456789abcdef";

// Only the exact lower-case "report" turns acting off. An unknown, differently cased or empty word
// gets the same flags as "pause", so "Kill" acts with strength 0, not 2.
TEST(ModeFlags, FollowTheExactModeWord) {
  struct Row {
    std::string word;
    bool act;
    int strength;
  };
  for (const Row& row : std::vector<Row>{{"report", false, 0},
                                         {"pause", true, 0},
                                         {"decide", true, 1},
                                         {"kill", true, 2},
                                         {"Kill", true, 0},
                                         {"REPORT", true, 0},
                                         {"", true, 0}}) {
    ModeFlags flags = mode_flags(row.word);
    EXPECT_EQ(flags.act, row.act) << row.word;
    EXPECT_EQ(flags.strength, row.strength) << row.word;
  }
}

// Takes pid, parent, start, while ProcessEntry is filled as name, path, start, pid, parent;
// swapping them would still compile.
ProcessEntry row(uint32_t pid, uint32_t parent, uint64_t start) {
  return ProcessEntry{"p" + std::to_string(pid), "/bin/p", start, pid, parent};
}

TEST(OwnAncestry, WalksUpByParentWithStartsAndStopsWhereItMust) {
  // A chain of 20 ancestors above the agent (pid 100): only the first 16 are kept.
  std::vector<ProcessEntry> chain;
  // Builds pids 100 to 120 with starts 500 down to 480. Each parent is older than its child, so
  // only the length limit can end the walk: 100 plus 16 ancestors ends at 116, whose start is 500
  // - 16 = 484.
  for (uint32_t i = 0; i <= 20; ++i) chain.push_back(row(100 + i, i == 20 ? 0 : 101 + i, 500 - i));
  auto ancestry = own_ancestry_of(100, chain);
  ASSERT_EQ(ancestry.size(), 17u);
  EXPECT_EQ(ancestry.begin()->first, 100u);
  EXPECT_EQ(ancestry.rbegin()->first, 116u);
  EXPECT_EQ(ancestry.at(116), 484u);

  // A loop: 100 -> 101 -> 102 -> 101 stops at the repeated pid.
  auto looped = own_ancestry_of(100, {row(100, 101, 30), row(101, 102, 20), row(102, 101, 10)});
  // Starts fall 30, 20, 10 along the chain, so the age rule cannot end the walk before 102 is
  // reached.
  EXPECT_EQ(looped, (std::map<uint32_t, uint64_t>{{100, 30}, {101, 20}, {102, 10}}));

  // A parent that started after its child holds a reused pid: the walk ends before it.
  auto reused = own_ancestry_of(100, {row(100, 101, 30), row(101, 102, 20), row(102, 1, 25)});
  // 102 started at 25, after its child 101 at 20, so it is left out along with everything above
  // it.
  EXPECT_EQ(reused, (std::map<uint32_t, uint64_t>{{100, 30}, {101, 20}}));

  // No rows at all (a poisoned snapshot): the agent alone.
  EXPECT_EQ(own_ancestry_of(100, {}).size(), 1u);
}

TEST(DecideAfter, IsAtLeastFiveSeconds) {
  EXPECT_EQ(bounded_decide_after(2), 5);
  EXPECT_EQ(bounded_decide_after(600), 600);
  // Comparisons with NaN are false, so a bound written as a plain comparison could let it through;
  // it has to come out as the minimum.
  EXPECT_EQ(bounded_decide_after(std::numeric_limits<double>::quiet_NaN()), 5);
  EXPECT_EQ(bounded_decide_after(-std::numeric_limits<double>::infinity()), 5);
}

class LearningPeriod : public ::testing::Test {
 protected:
  LearningPeriod() {
    fake.clock.set_unix(kNow);
    state = new_watch_context(nullptr, true, "salt", 0, "");
    state.state_folder = dir.path();
  }
  void settle(double hours) {
    // The first-run check is repeated on each call. A settled.json in the folder does not by
    // itself make it false, which the damaged-file test relies on.
    settle_learning_period(state, dir.path(), is_first_run(dir.path()), hours, kNow);
  }
  std::string settled() const { return dir.read("settled.json"); }

  // Declared first, so it is built before the folder and the state and destroyed after them.
  fakes::FakePlatform fake;
  TempFolder dir;
  WatchState state;
};

// 1000 hours is cut to 720, which is 2592000 seconds and gives 1702592000. Zero hours stores 0,
// not the current time.
TEST_F(LearningPeriod, AFirstRunWithoutTheFileLearnsForTheHoursGivenUpTo720) {
  struct Row {
    double hours;
    double until;
    std::string file;
  };
  for (const Row& r :
       std::vector<Row>{{24, kNow + 86400, R"({"held":[],"until":1700086400.0})"},
                        {0, 0, R"({"held":[],"until":0.0})"},
                        {1000, kNow + 720 * 3600.0, R"({"held":[],"until":1702592000.0})"}}) {
    // Without this, later rows would take the first row's file as it is.
    std::filesystem::remove(dir.file("settled.json"));
    settle(r.hours);
    EXPECT_EQ(state.learning_until, r.until) << r.hours;
    EXPECT_EQ(settled(), r.file) << r.hours;
  }
}

TEST_F(LearningPeriod, AMachineThatRanBeforeGetsNoLearningPeriod) {
  // Any one of these files is enough, even empty: 24 hours are asked for, yet 0 is stored.
  for (std::string name : {"kestrane-baseline.json", "kestrane-habits.json", "cases.jsonl"}) {
    TempFolder other;
    other.write(name, "");
    state.state_folder = other.path();
    settle_learning_period(state, other.path(), is_first_run(other.path()), 24, kNow);
    EXPECT_EQ(state.learning_until, 0) << name;
    EXPECT_EQ(other.read("settled.json"), R"({"held":[],"until":0.0})") << name;
  }
}

TEST_F(LearningPeriod, AFileThatParsesIsTakenAsItIsAndNeverRewritten) {
  // Only the 32-digit id survives from the list; the short string and the number are dropped. A
  // quoted time is not accepted as a number, so it counts as 0.
  std::string text = R"({"held":["short",")" + kValidId + R"(",7],"until":"1800000000"})";
  dir.write("settled.json", text);
  // A leftover value shows that 0 is really assigned.
  state.learning_until = 99;
  settle(24);
  EXPECT_EQ(state.learning_until, 0);
  EXPECT_EQ(state.settled_held, std::set<std::string>{kValidId});
  EXPECT_EQ(settled(), text);

  // A missing list empties the set left by the previous call.
  dir.write("settled.json", R"({"until":1700003600.5})");
  settle(24);
  EXPECT_EQ(state.learning_until, 1700003600.5);
  EXPECT_TRUE(state.settled_held.empty());

  // Valid JSON that is not an object still counts as parsed: no learning period, and no rewrite.
  dir.write("settled.json", R"([1,2])");
  settle(24);
  EXPECT_EQ(state.learning_until, 0);
  EXPECT_EQ(settled(), "[1,2]");
}

TEST_F(LearningPeriod, OnlyAMissingOrDamagedFileIsReplaced) {
  dir.write("settled.json", "{not json");
  settle(24);
  EXPECT_EQ(state.learning_until, kNow + 86400);
  EXPECT_EQ(settled(), R"({"held":[],"until":1700086400.0})");

  // A file that exists and cannot be read keeps its content; this run learns in memory only.
  dir.write("settled.json", R"({"held":[],"until":1800000000.0})");
  fake.files.fail("read", "settled.json");
  settle(24);
  EXPECT_EQ(state.learning_until, kNow + 86400);
  fake.files.clear_failures();
  EXPECT_EQ(settled(), R"({"held":[],"until":1800000000.0})");
}

TEST(FirstRun, AFileWhoseMetadataCannotBeReadCountsAsMissing) {
  fakes::FakePlatform fake;
  TempFolder dir;
  EXPECT_TRUE(is_first_run(dir.path()));
  dir.write("cases.jsonl", "");
  EXPECT_FALSE(is_first_run(dir.path()));
  fake.files.fail("stat", "cases.jsonl");
  EXPECT_TRUE(is_first_run(dir.path()));
}

TEST(WebWatch, TakesLogsFromTheNeighbourAndRootsThatAreFoldersNotLinks) {
  fakes::FakePlatform fake;
  TempFolder dir;
  std::filesystem::create_directory(dir.file("www"));
  // Creating symlinks can be refused, on Windows for example, so the test is skipped there.
  if (!testing::make_symlink(dir.file("www"), dir.file("linked")))
    GTEST_SKIP() << testing::kNoLinksReason;
  dir.write("file", "");
  Neighbours none;
  // With no usable root and no logs there is nothing to watch, so the result is empty.
  EXPECT_FALSE(build_web_watch(none, {dir.file("missing"), dir.file("linked"), dir.file("file")}));

  auto web = build_web_watch(none, {dir.file("linked"), dir.file("www")});
  ASSERT_TRUE(web);
  EXPECT_EQ(web->web_roots, std::vector<std::string>{dir.file("www")});
  EXPECT_TRUE(web->log_files.empty());
  EXPECT_FALSE(web->known_scripts);

  Neighbours logs;
  std::vector<std::string> asked;
  logs.expand_pattern_list = [&](const std::vector<std::string>& patterns) {
    asked = patterns;
    return std::vector<std::string>{"/var/log/nginx/access.log"};
  };
  // Log files alone are enough for a result, even without roots.
  web = build_web_watch(logs, {});
  ASSERT_TRUE(web);
  EXPECT_EQ(web->log_files, std::vector<std::string>{"/var/log/nginx/access.log"});
  EXPECT_EQ(asked, ACCESS_LOG_PATTERNS);
  // The Windows pattern is passed along with the rest on every platform.
  EXPECT_EQ(asked.back(), "C:\\inetpub\\logs\\LogFiles\\W3SVC*\\*.log");
}

}  // namespace
}  // namespace brevant
