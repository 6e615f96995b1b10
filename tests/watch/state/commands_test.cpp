/*
 * Checks how commands of the owner change the paused cases, and how reported and trusted cases are
 * remembered. run_commands takes a JSON list, works through it in order and changes state.paused;
 * each finished stop or release leaves a result, which take_results hands out in portions. The
 * fixture gives each case one suspended fake process, so the tests can compare the list, the
 * results and the processes. The last two tests need no processes and work on a bare WatchState.
 */
#include <gtest/gtest.h>

#include "support/case_ids.h"
#include "watch/state/paused_world.h"

namespace brevant {
namespace {

using testing::id;

constexpr double kNow = 1700000000;

Json command(const std::string& key, const std::string& action) {
  return Json{{"action", action}, {"key", key}};
}

// `cases` paused cases, id(1) to id(cases), each with one suspended running program.
class Commands : public testing::PausedWorld {
 protected:
  explicit Commands(int cases = 3) {
    for (int i = 1; i <= cases; ++i) pause_case(i);
  }
  void pause_case(int i) {
    const uint32_t pid = 1000 + static_cast<uint32_t>(i);
    run(pid);
    // The process has to be running first, because pair(pid) names it for the paused entry.
    add_paused_members(state, id(i), {pair(pid)}, "tool.exe", kNow);
  }
  // Gives "key action" for each waiting result, oldest first. Reading takes the results away, so a
  // second call shows just what happened since.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const Json& result : results())
      out.push_back(result["key"].get<std::string>() + " " + result["action"].get<std::string>());
    return out;
  }
};

class TwentyCases : public Commands {
 protected:
  TwentyCases() : Commands(20) {}
};

TEST_F(TwentyCases, OnlyTheFirstSixteenElementsAreLookedAt) {
  Json list = Json::array();
  for (int i = 1; i <= 20; ++i) list.push_back(command(id(i), "release"));
  run_commands(state, list, kNow);
  EXPECT_EQ(state.action_results.size(), 16u);
  // Cases 1 to 16 are released and 17 to 20 stay paused, since the rest of a long list is not
  // looked at.
  EXPECT_EQ(state.paused.size(), 4u);

  // Elements that are no commands count toward the sixteen too.
  Json mixed = Json::parse(R"([1, "stop", null, {"key": 5}])");
  for (int i = 17; i <= 20; ++i) mixed.push_back(command(id(i), "release"));
  run_commands(state, mixed, kNow);
  // The mixed list has eight elements, which is below the limit, so its four releases all apply:
  // 16 + 4 = 20 results.
  EXPECT_EQ(state.action_results.size(), 20u);

  // Taken oldest first, sixteen at a time.
  std::vector<Json> first = take_results(state);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first[0]["key"], id(1));
  EXPECT_EQ(first[15]["key"], id(16));
  std::vector<Json> rest = take_results(state);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[3]["key"], id(20));
  // With nothing waiting, the call gives an empty list.
  EXPECT_TRUE(take_results(state).empty());
}

TEST_F(TwentyCases, TwelveOfSixteenApplyWhenTheFirstFourAreNoObjects) {
  // The four odd elements use up the first four of the sixteen places. Twelve are left, so cases 1
  // to 12 are stopped and 13 to 16 are not reached.
  Json list = Json::parse(R"([1, "x", [], null])");
  for (int i = 1; i <= 16; ++i) list.push_back(command(id(i), "stop"));
  run_commands(state, list, kNow);
  EXPECT_EQ(state.action_results.size(), 12u);
  EXPECT_EQ(fake.processes.terminated().size(), 12u);
}

TEST_F(Commands, HoldThenStopAndStopThenRelease) {
  run_commands(state, Json::array({command(id(1), "hold")}), kNow);
  EXPECT_TRUE(state.paused[0].held);
  // A hold is written to the file at once, but it finishes no case and so leaves no result.
  EXPECT_NE(dir.read("kestrane-paused.json").find(R"("held":true)"), std::string::npos);
  EXPECT_TRUE(actions().empty());

  // A held case can still be stopped. The release of case 2 finds nothing, because the stop before
  // it already took the case off the list. "pause" is no command here and id(9) is no paused case,
  // so both pass without a result, and case 3 is what remains.
  run_commands(
      state,
      Json::array({command(id(1), "hold"), command(id(1), "stop"), command(id(2), "stop"),
                   command(id(2), "release"), command(id(3), "pause"), command(id(9), "stop")}),
      kNow);
  EXPECT_EQ(actions(), (std::vector<std::string>{id(1) + " stopped", id(2) + " stopped"}));
  ASSERT_EQ(state.paused.size(), 1u);
  EXPECT_EQ(state.paused[0].key, id(3));
}

TEST_F(Commands, NothingHappensInReportModeOrForAValueThatIsNoList) {
  state.act = false;
  run_commands(state, Json::array({command(id(1), "hold"), command(id(2), "stop")}), kNow);
  EXPECT_FALSE(state.paused[0].held);
  EXPECT_EQ(state.paused.size(), 3u);

  state.act = true;
  // A single command that is not inside a list is ignored as a whole, and so is null.
  run_commands(state, command(id(2), "stop"), kNow);
  run_commands(state, Json(), kNow);
  EXPECT_EQ(state.paused.size(), 3u);
  EXPECT_TRUE(fake.processes.terminated().empty());
}

TEST_F(Commands, AnUnreadableProcessTableStillHoldsButFinishesNothing) {
  // Without the process table, stop and release can't finish, so their cases stay paused and can
  // be tried again. A hold just marks the entry and still works.
  fake.processes.fail_list = true;
  run_commands(
      state,
      Json::array({command(id(1), "hold"), command(id(2), "stop"), command(id(3), "release")}),
      kNow);
  EXPECT_TRUE(state.paused[0].held);
  EXPECT_EQ(state.paused.size(), 3u);
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(fake.processes.terminated().empty());
}

TEST_F(Commands, ReleaseAllLetsEveryCaseGoInListOrder) {
  EXPECT_EQ(release_all(state, kNow), 3u);
  EXPECT_EQ(actions(), (std::vector<std::string>{id(1) + " released", id(2) + " released",
                                                 id(3) + " released"}));
  // A suspend count of 0 shows that the program really runs again, not just that its case left the
  // list.
  for (uint32_t pid : {1001u, 1002u, 1003u}) EXPECT_EQ(fake.processes.get(pid)->suspend_count, 0);
  // Once no case is paused, no file is left either.
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));

  EXPECT_EQ(release_all(state, kNow), 0u);
  EXPECT_TRUE(actions().empty());
}

TEST(RememberReported, RecordsWellFormedCasesAndMarksDetections) {
  WatchState state = new_watch_context(nullptr, true, "", 0, "");
  state.memory_saved_at = 500;
  // Case "b" is dropped because 5.0 is not a whole-number type, even though its value is whole.
  // The score of "c" is 2147483648, one more than a signed 32-bit number can hold, so scores have
  // to be kept in 64 bits.
  remember_reported(state,
                    {Json{{"key", "a"}, {"level", "SUSPECT"}, {"score", 9}},
                     Json{{"key", "b"}, {"level", "SUSPECT"}, {"score", 5.0}},
                     Json{{"key", "c"}, {"level", "HOSTILE"}, {"score", 1u << 31}}},
                    kNow);
  EXPECT_EQ(state.reported, (decltype(state.reported){{"a", {"SUSPECT", 9, kNow}},
                                                      {"c", {"HOSTILE", 1ll << 31, kNow}}}));
  EXPECT_EQ(state.memory_saved_at, 500);  // no detection among them

  // Case "d" is not recorded because of its score, yet its detection still counts. Case "a" is
  // overwritten by the newer report although the score falls from 9 to -3: the latest one wins,
  // not the highest.
  remember_reported(state,
                    {Json{{"key", "d"}, {"level", "SUSPECT"}, {"score", 5.0}, {"detection", "D1"}},
                     Json{{"key", "a"}, {"level", "HOSTILE"}, {"score", -3}}},
                    kNow + 1);
  EXPECT_FALSE(state.reported.contains("d"));
  EXPECT_EQ(state.reported["a"], (ReportedCase{"HOSTILE", -3, kNow + 1}));
  EXPECT_EQ(state.seen_detections, std::set<std::string>{"D1"});
  // The new detection sets the time of the last save back from 500 to 0.
  EXPECT_EQ(state.memory_saved_at, 0);
}

TEST(SetTrustedCases, KeepsOnlyWellFormedIds) {
  WatchState state = new_watch_context(nullptr, true, "", 0, "");
  // The upper-case id and the number are dropped, and the repeated id is kept once.
  set_trusted_cases(state, Json::array({"ABCDEF0123456789ABCDEF0123456789", 7, id(1), id(1)}));
  EXPECT_EQ(state.trusted_cases, std::set<std::string>{id(1)});
  // An object is no list, so the valid id inside it is not used. Each call replaces the whole
  // table, which is why a value of the wrong kind empties it.
  set_trusted_cases(state, Json{{"a", id(1)}});
  EXPECT_TRUE(state.trusted_cases.empty());
  set_trusted_cases(state, Json::array({id(2)}));
  set_trusted_cases(state, Json());
  EXPECT_TRUE(state.trusted_cases.empty());
}

}  // namespace
}  // namespace brevant
