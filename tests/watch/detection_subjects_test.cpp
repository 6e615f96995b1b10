/*
 * Puts antivirus detections and directory findings into the facts store of a fake world, runs
 * whole watch cycles and checks which of them come out as cases, with which key and fields. Waits
 * are tested by moving the clock to just before a boundary and then onto it. A test that runs a
 * later cycle first passes the earlier result to `remember_reported`, which tells the state what
 * was reported.
 */
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "watch/watch_world.h"

namespace brevant::testing {
namespace {

DefenderDetection detection(std::string id, double at) {
  return DefenderDetection{std::move(id),           "Trojan:Win32/Wacatac", true, true, at,
                           "C:\\Users\\bob\\x.exe", "C:\\Users\\bob\\x.exe"};
}

std::vector<std::string> detection_ids(const std::vector<Json>& cases) {
  std::vector<std::string> ids;
  for (const Json& c : cases) {
    // Cases made from something else have no `detection` field and are left out; sorting makes the
    // comparison independent of the order in which the cycle returns them.
    if (c.contains("detection")) ids.push_back(c["detection"]);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(DetectionSubjects, FourDetectionsAPassTheRestFiveMinutesLater) {
  World world;
  {
    // The block ends before the cycle starts, so this lock is let go by the time the cycle reads
    // the same store.
    auto facts = world.facts.lock();
    for (char c = 'a'; c <= 'e'; ++c)
      facts->defender_detections.push_back(detection({c}, kT0 - 60));
  }
  std::vector<Json> first = world.cycle();
  EXPECT_EQ(detection_ids(first), (std::vector<std::string>{"a", "b", "c", "d"}));
  remember_reported(world.state, first, world.now);
  // `e` is still waiting, yet nothing comes out at 299 seconds; one more second completes the 300
  // and lets it through.
  world.advance(299);
  EXPECT_TRUE(world.cycle().empty());
  world.advance(1);
  EXPECT_EQ(detection_ids(world.cycle()), std::vector<std::string>{"e"});
}

TEST(DetectionSubjects, TheCaseOfADetection) {
  World world;
  world.state.trusted_cases = {make_case_id(kSalt, "detection:a")};  // still handed on
  // 60.7 seconds before 1700000000 is 1699999939.3; the `first_seen` expected below, 1699999939,
  // shows that the case carries whole seconds.
  world.facts.lock()->defender_detections = {detection("a", kT0 - 60.7)};
  std::vector<Json> cases = world.cycle();
  ASSERT_EQ(cases.size(), 1u);
  const Json& c = cases[0];
  EXPECT_EQ(c["key"], make_case_id(kSalt, "detection:a"));
  EXPECT_EQ(c["name"], "Windows Defender detection");
  EXPECT_EQ(c["path"], "C:\\Users\\bob\\x.exe");
  EXPECT_EQ(c["parent"], "C:\\Users\\bob\\x.exe");
  EXPECT_EQ(c["first_seen"], 1699999939);
  EXPECT_EQ(c["observed_at"], 1700000000);
  EXPECT_EQ(c["remotes"], Json::array());
  EXPECT_EQ(c["detection"], "a");
  // An empty list would pass this loop, hence the separate check after it.
  for (const Json& signal : c["signals"]) {
    EXPECT_TRUE(signal["category"] == "antivirus" || signal["category"] == "behaviour");
  }
  EXPECT_FALSE(c["signals"].empty());
}

TEST(DetectionSubjects, DetectionsOlderThanAWeekAreNoSubjects) {
  World world;
  world.facts.lock()->defender_detections = {
      // 604800 is 7 * 24 * 3600: exactly a week still counts, one second more does not, and a time
      // of 0 lies far beyond the limit.
      detection("week", kT0 - 604800), detection("older", kT0 - 604801), detection("no time", 0)};
  EXPECT_EQ(detection_ids(world.cycle()), std::vector<std::string>{"week"});
}

TEST(DetectionSubjects, DirectoryCasesAtMostHourly) {
  World world;
  world.facts.lock()->security_findings = {SecurityFinding{"dcsync", "Bob", 2}};
  std::vector<Json> first = world.cycle();
  ASSERT_EQ(first.size(), 1u);
  // The account is lowercased in the key but keeps its spelling in the name.
  EXPECT_EQ(first[0]["key"], make_case_id(kSalt, "directory:dcsync:bob"));
  EXPECT_EQ(first[0]["name"], "Directory account Bob");
  EXPECT_EQ(first[0]["parent"], "");
  EXPECT_EQ(first[0]["first_seen"], 1700000000);
  remember_reported(world.state, first, world.now);
  world.advance(59 * 60);
  EXPECT_TRUE(world.cycle().empty());
  world.advance(60);
  std::vector<Json> again = world.cycle();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["key"], first[0]["key"]);
}

TEST(DetectionSubjects, OnlyTheFirstEightFindingsAreLookedAt) {
  World world;
  {
    auto facts = world.facts.lock();
    for (int i = 0; i < 9; ++i) {
      std::string account = "user" + std::to_string(i);
      facts->security_findings.push_back(SecurityFinding{"dcsync", account, 1});
      // The first eight are trusted: skipped, but they count among the eight looked at.
      if (i < 8)
        world.state.trusted_cases.insert(make_case_id(kSalt, "directory:dcsync:" + account));
    }
  }
  EXPECT_TRUE(world.cycle().empty());
}

TEST(DetectionSubjects, PoisonedFactsStoreReadsAsNothingButTakesTheTime) {
  World world;
  world.facts.lock()->defender_detections = {detection("a", kT0 - 60)};
  {
    auto facts = world.facts.lock();
    facts.poison();
  }
  EXPECT_TRUE(world.cycle().empty());
  // Both read times move on although nothing could be read, so the failed read counts as this
  // turn's read.
  EXPECT_EQ(world.state.defender_read_at, world.now);
  EXPECT_EQ(world.state.directory_read_at, world.now);
}

}  // namespace
}  // namespace brevant::testing
