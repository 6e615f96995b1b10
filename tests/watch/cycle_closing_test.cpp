/*
 * Runs whole watch cycles in a simulated world and checks how a cycle closes: which cases it
 * returns and which it queues, when the memory files are written, and which block entries and
 * command streams it drops. A test fills world.state, calls world.cycle() and reads back the
 * state, the folder or the recorded program starts. Time moves through world.advance(), so a limit
 * can be met exactly. The test of the file bounds runs no cycle and builds the file texts straight
 * from the state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_folder.h"
#include "watch/engine_parts.h"
#include "watch/watch_world.h"

namespace brevant::testing {
namespace {

// The score is a Json value rather than a number, so that a test can also pass 5.0 or "9" and see
// how a score of another type is ranked.
Json scored(std::string name, Json score) {
  return Json{{"name", std::move(name)}, {"score", std::move(score)}};
}

std::vector<std::string> names(const std::vector<Json>& cases) {
  std::vector<std::string> out;
  for (const Json& c : cases) out.push_back(c["name"]);
  return out;
}

// Only integer scores rank here. The four highest come first, then the integer fives in creation
// order. s6 with 5.0 was created before s9 but is cut in its favour, and s7 with the text "9" is
// cut as well, which leaves eight of ten.
TEST(CycleClosing, TopEightByScoreTiesInCreationOrder) {
  World world;
  world.state.neighbours.startup_pass = [](WatchState&, double) {
    return std::vector<Json>{scored("s1", 5), scored("s2", 9),   scored("s3", 5),   scored("s4", 7),
                             scored("s5", 5), scored("s6", 5.0), scored("s7", "9"), scored("s8", 6),
                             scored("s9", 5), scored("s10", 8)};
  };
  std::vector<Json> cases = world.cycle();
  EXPECT_EQ(names(cases),
            (std::vector<std::string>{"s2", "s10", "s4", "s8", "s1", "s3", "s5", "s9"}));
  // Cases of the startup pass cut by the cap are handed on by a later cycle.
  ASSERT_EQ(world.state.queued_findings.size(), 2u);
  EXPECT_EQ(world.state.queued_findings[0]["name"], "s6");
  EXPECT_EQ(world.state.queued_findings[1]["name"], "s7");
}

// All three cases score 5, so the returned order shows the order in which they joined: startup
// pass, queue, web pass. The web judge runs again once five seconds have passed since
// web_judged_at: not after 4.9, but after 0.1 more.
TEST(CycleClosing, QueuedCasesJoinBeforeTheWebPass) {
  World world;
  world.state.web = WebWatchState{};
  world.state.queued_findings = {scored("queued", 5)};
  int web_runs = 0;
  world.state.neighbours.startup_pass = [](WatchState&, double) {
    return std::vector<Json>{scored("startup", 5)};
  };
  world.state.neighbours.judge_web_subjects = [&](WatchState&, double) {
    ++web_runs;
    return std::vector<Json>{scored("web", 5)};
  };
  EXPECT_EQ(names(world.cycle()), (std::vector<std::string>{"startup", "queued", "web"}));
  EXPECT_TRUE(world.state.queued_findings.empty());
  EXPECT_EQ(world.state.web_judged_at, world.now);
  world.advance(4.9);
  world.cycle();
  EXPECT_EQ(web_runs, 1);
  world.advance(0.1);
  world.cycle();
  EXPECT_EQ(web_runs, 2);

  // Without a web watch the judge is never called.
  World plain;
  plain.state.neighbours.judge_web_subjects = [&](WatchState&, double) {
    ++web_runs;
    return std::vector<Json>{};
  };
  plain.cycle();
  EXPECT_EQ(web_runs, 2);
}

TEST(CycleClosing, ExactMemoryFiles) {
  TempFolder folder;
  World world;
  world.state.state_folder = folder.path();
  // The second entry has no remotes, a whole-number first time and NAN as its last time. In the
  // file these become an empty list, 1699990000.0 and null, as JSON has no NAN.
  world.state.baseline = {
      {"0123456789abcdef0123456789abcdef", {{"8.8.8.8", "dns.google"}, 1699990000.5, 1700000000.0}},
      {"fedcba9876543210fedcba9876543210", {{}, 1699990000, NAN}},
  };
  // Both sets are filled out of order, and the files list them sorted, so equal memory gives equal
  // text. The detection ids share the baseline file under "#detections", which sorts before the
  // digits.
  world.state.seen_detections = {"{B}", "{A}"};
  world.state.habits = {{"w3wp.exe", {"ffff000011112222", "0000aaaabbbbcccc"}}};
  world.cycle();
  EXPECT_EQ(
      folder.read("kestrane-baseline.json"),
      R"({"#detections":{"first":0,"last":0,"remotes":["{A}","{B}"]},)"
      R"("0123456789abcdef0123456789abcdef":{"first":1699990000.5,"last":1700000000.0,"remotes":["8.8.8.8","dns.google"]},)"
      R"("fedcba9876543210fedcba9876543210":{"first":1699990000.0,"last":null,"remotes":[]}})");
  EXPECT_EQ(folder.read("kestrane-habits.json"),
            R"({"w3wp.exe":["0000aaaabbbbcccc","ffff000011112222"]})");
  EXPECT_EQ(world.state.memory_saved_at, world.now);
}

TEST(CycleClosing, MemoryFilesKeepTheirBounds) {
  World world;
  // 7 and 2500 share no factor, so the last times are 0 to 2499, each once. Dropping the 500
  // oldest leaves 500 and later, and "#detections" makes 2001 entries.
  for (int i = 0; i < 2500; ++i) {
    char key[33];
    std::snprintf(key, sizeof key, "%032d", i);
    // Keys in one order, last times in another: the newest 2000 by last are kept.
    world.state.baseline[key] = BaselineEntry{{}, 0, static_cast<double>((i * 7) % 2500)};
  }
  for (int i = 0; i < 600; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "d%03d", i);
    world.state.seen_detections.insert(id);
  }
  for (int p = 0; p < 310; ++p) {
    auto& shapes = world.state.habits["p" + std::to_string(p)];
    // Starting at 1000 keeps the names equally long, so text order is number order. The first 300
    // shapes are kept, s1000 to s1299, whereas of the detection ids the last 500 stay, d100 to
    // d599.
    for (int s = 0; s < 310; ++s) shapes.insert("s" + std::to_string(1000 + s));
  }
  Json baseline = Json::parse(baseline_file_text(world.state));
  ASSERT_EQ(baseline.size(), 2001u);
  for (auto& [key, entry] : baseline.items()) {
    if (key != "#detections") {
      EXPECT_GE(entry["last"].get<double>(), 500.0) << key;
    }
  }
  const Json& ids = baseline["#detections"]["remotes"];
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.front(), "d100");
  EXPECT_EQ(ids.back(), "d599");
  Json habits = Json::parse(habits_file_text(world.state));
  EXPECT_EQ(habits.size(), 300u);
  for (auto& [name, shapes] : habits.items()) {
    EXPECT_EQ(shapes.size(), 300u);
    EXPECT_EQ(shapes.back(), "s1299");
  }
}

TEST(CycleClosing, MemoryFilesEveryTenMinutesOrAfterADetectionCase) {
  TempFolder folder;
  World world;
  world.state.state_folder = folder.path();
  world.cycle();
  // This entry is added after the first cycle wrote the files, so its absence 30 seconds later
  // shows that no second write took place.
  world.state.baseline["0123456789abcdef0123456789abcdef"] = {{"x"}, 1, 2};
  world.advance(30);
  world.cycle();
  EXPECT_EQ(folder.read("kestrane-baseline.json").find("0123456789abcdef"), std::string::npos);
  // A reported case with a detection makes the next cycle write at once, 31 seconds after the last
  // write. The whole baseline goes out, so the entry that was still waiting arrives with it.
  remember_reported(world.state, {Json{{"key", "k"}, {"detection", "{D}"}}}, world.now);
  world.advance(1);
  world.cycle();
  EXPECT_NE(folder.read("kestrane-baseline.json").find("{D}"), std::string::npos);
  EXPECT_NE(folder.read("kestrane-baseline.json").find("0123456789abcdef"), std::string::npos);
  // Without a state folder nothing is written, but the time is taken.
  World bare;
  bare.cycle();
  EXPECT_EQ(bare.state.memory_saved_at, bare.now);
}

TEST(CycleClosing, BlockEntriesWhoseTimeIsOverLeaveWithOneSync) {
  World world(true, 2);
  auto netsh_runs = [&] {
    int runs = 0;
    for (const auto& words : world.fake.programs.starts()) {
      if (!words.empty() && words[0].find("netsh") != std::string::npos) ++runs;
    }
    return runs;
  };
  // An entry ends when its time is reached, not just passed: the one at exactly world.now goes,
  // the one ten seconds later stays.
  world.state.inbound_blocks = {{"1.2.3.4", {"k1", world.now, true}},
                                {"5.6.7.8", {"k2", world.now + 10, true}}};
  world.cycle();
  EXPECT_EQ(world.state.inbound_blocks.size(), 1u);
  EXPECT_TRUE(world.state.inbound_blocks.contains("5.6.7.8"));
  int after_first = netsh_runs();
  // One sync may start netsh more than once, so the test compares counts between cycles instead of
  // expecting a fixed number.
  EXPECT_GE(after_first, 1);
  world.cycle();  // nothing removed: no sync
  EXPECT_EQ(netsh_runs(), after_first);
  world.state.trusted_cases = {"k2"};  // the owner vouched for the case behind it
  world.cycle();
  EXPECT_TRUE(world.state.inbound_blocks.empty());
  EXPECT_GT(netsh_runs(), after_first);
}

TEST(CycleClosing, QuietCommandStreamsAreDropped) {
  World world;
  // The newest command decides. Stream 1 is kept because its last one is exactly 900 seconds
  // before kT0, although its first is older; stream 2 is half a second past that limit, and stream
  // 3 has no commands at all.
  world.state.command_streams = {
      {1, {{kT0 - 1000, "a"}, {kT0 - 900, "b"}}}, {2, {{kT0 - 900.5, "c"}}}, {3, {}}};
  world.cycle();
  ASSERT_EQ(world.state.command_streams.size(), 1u);
  EXPECT_EQ(world.state.command_streams[0].launcher, 1u);
}

}  // namespace
}  // namespace brevant::testing
