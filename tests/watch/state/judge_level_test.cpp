/*
 * Checks when judge_level adds a finding for a case and what that finding holds. The signal helper
 * builds the evidence, and judge passes it on with a list that already has one entry, then returns
 * whatever was appended. The level comes from the summed points together with the number of
 * different categories. Two tables in the WatchState can hold a finding back: reported, with the
 * last report for the key, and trusted_cases. Tests fill these before judging, under the same kKey
 * that judge passes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "watch/state/watch_state.h"

namespace brevant {
namespace {

// The fraction of .9 shows that times in a finding are cut to whole seconds: rounding would give
// 1700000001.
constexpr double kNow = 1700000000.9;
const std::string kKey = "0123456789abcdef0123456789abcdef";

// A null argument leaves its member out altogether instead of storing a null. Taking Json for both
// lets a test pass values of the wrong type.
Json signal(Json points, Json category) {
  Json s = {{"id", "web_fuzzing"}, {"evidence", "e"}};
  if (!points.is_null()) s["points"] = std::move(points);
  if (!category.is_null()) s["category"] = std::move(category);
  return s;
}

struct Judged {
  bool emitted = false;
  Json finding;
};

Judged judge(const WatchState& state, std::vector<Json> signals, double now = kNow) {
  std::vector<Json> findings = {Json("earlier")};
  judge_level(now, findings, state, kKey, "203.0.113.9", "", std::move(signals),
              {Json{{"address", "203.0.113.9"}}});
  // ASSERT macros need a function that returns void, so these checks can only be EXPECTs.
  EXPECT_LE(findings.size(), 2u);
  EXPECT_EQ(findings[0], "earlier");  // appended, never replaced
  return {findings.size() == 2, findings.size() == 2 ? findings[1] : Json()};
}

// The rows bracket the thresholds: 4 points give nothing, 5 are SUSPECT even across three
// categories, and 7 are SUSPECT across two but HOSTILE across four. Expected categories are sorted
// and free of duplicates, so two "web" signals list it once.
TEST(JudgeLevel, LevelRuleCountsEverySignal) {
  struct Case {
    std::vector<Json> signals;
    std::string level;  // "" when nothing is emitted
    int64_t score;
    Json categories;
  };
  const Case cases[] = {
      {{signal(2, "web"), signal(2, "inbound"), signal(1, "pattern")},
       "SUSPECT",
       5,
       Json::array({"inbound", "pattern", "web"})},
      {{signal(4, "web"), signal(3, "inbound")}, "SUSPECT", 7, Json::array({"inbound", "web"})},
      {{signal(4, "web"), signal(2, "web"), signal(1, "inbound"), signal(-5, "trust")}, "", 2, {}},
      // A trust signal's category counts, whatever its points: three categories, HOSTILE.
      {{signal(5, "web"), signal(2, "web"), signal(2, "inbound"), signal(0, "trust")},
       "HOSTILE",
       9,
       Json::array({"inbound", "trust", "web"})},
      // 3.0, a missing "points", an unsigned beyond i64 and a text add nothing; no category
      // text adds no category.
      {{signal(5, "web"), signal(3.0, "a"), signal(nullptr, "b"),
        signal(18446744073709551615u, "c"), signal("9", nullptr), signal(2, 7),
        Json("not an object")},
       "HOSTILE",
       7,
       Json::array({"a", "b", "c", "web"})},
      {{signal(4, "web")}, "", 4, {}},
      {{}, "", 0, {}},
      // Sums saturate instead of overflowing.
      {{signal(INT64_MAX, "a"), signal(INT64_MAX, "b"), signal(1, "c")},
       "HOSTILE",
       INT64_MAX,
       Json::array({"a", "b", "c"})},
      // ... and the order of the signals does not change the saturated sum.
      {{signal(INT64_MAX, "a"), signal(5, "b"), signal(-3, "c")},
       "HOSTILE",
       INT64_MAX,
       Json::array({"a", "b", "c"})},
      {{signal(5, "b"), signal(-3, "c"), signal(INT64_MAX, "a")},
       "HOSTILE",
       INT64_MAX,
       Json::array({"a", "b", "c"})},
  };
  // One state serves all rows, since judge takes it as const: no row's report is stored that could
  // silence the next.
  WatchState state = new_watch_context(nullptr, true, "salt", 0, "c:\\windows\\");
  for (const Case& c : cases) {
    Judged judged = judge(state, c.signals);
    SCOPED_TRACE(Json(c.signals).dump());
    ASSERT_EQ(judged.emitted, !c.level.empty());
    // Rows without a level have no finding to compare; their score and categories are not checked.
    if (!judged.emitted) continue;
    EXPECT_EQ(judged.finding["level"], c.level);
    EXPECT_EQ(judged.finding["score"], c.score);
    EXPECT_EQ(judged.finding["categories"], c.categories);
  }
}

TEST(JudgeLevel, TheFindingHasElevenMembers) {
  WatchState state = new_watch_context(nullptr, true, "salt", 0, "");
  std::vector<Json> signals = {signal(5, "web"), signal(2, "inbound")};
  Judged judged = judge(state, signals);
  ASSERT_TRUE(judged.emitted);
  // Comparing the whole text makes an extra, missing or renamed member fail, and shows that the
  // signals are carried over unchanged.
  EXPECT_EQ(
      dump_json(judged.finding),
      R"({"categories":["inbound","web"],"first_seen":1700000000,"key":")" + kKey +
          R"(","level":"SUSPECT","name":"203.0.113.9","observed_at":1700000000,"parent":"","path":"","remotes":[{"address":"203.0.113.9"}],"score":7,"signals":)" +
          dump_json(Json(signals)) + "}");
  // Converting NaN or 1e300 straight to an integer is undefined in C++, so such times must become
  // 0 and the largest value.
  EXPECT_EQ(judge(state, signals, NAN).finding["first_seen"], 0);
  EXPECT_EQ(judge(state, signals, 1e300).finding["observed_at"], INT64_MAX);
}

TEST(JudgeLevel, ReReportsOnlyWhenEscalatedOrSixHoursLater) {
  struct Case {
    const char* what;
    ReportedCase stored;
    double now;
    std::vector<Json> signals;
    bool emitted;
  };
  // Well inside the six hours (21600 seconds), so rows using it are decided by escalation alone.
  const double two_hours_ago = kNow - 7200;
  // Escalation means a higher level or at least two more points: from 5, a score of 6 stays quiet
  // and 7 reports. A stored time in the future gives an age of -50000, which is under 21600, and a
  // NaN age never counts as old enough. "SEVERE" is stored with 50 points, so only the rise from
  // CLEAR can explain that report. With INT64_MAX stored, adding two would overflow, and a wrapped
  // sum would make 5 look like an escalation.
  const Case cases[] = {
      {"one point more", {"SUSPECT", 5, two_hours_ago}, kNow, {signal(6, "web")}, false},
      {"two points more", {"SUSPECT", 5, two_hours_ago}, kNow, {signal(7, "web")}, true},
      {"the level rose",
       {"SUSPECT", 8, two_hours_ago},
       kNow,
       {signal(6, "web"), signal(1, "a"), signal(1, "b"), signal(0, "c")},
       true},
      {"the level fell", {"HOSTILE", 9, two_hours_ago}, kNow, {signal(10, "web")}, false},
      {"exactly six hours", {"SUSPECT", 5, kNow - 21600}, kNow, {signal(5, "web")}, true},
      {"just under six hours", {"SUSPECT", 5, kNow - 21599.5}, kNow, {signal(5, "web")}, false},
      {"the clock went back", {"SUSPECT", 5, kNow + 50000}, kNow, {signal(5, "web")}, false},
      {"the clock went back, escalated",
       {"SUSPECT", 5, kNow + 50000},
       kNow,
       {signal(7, "web")},
       true},
      {"a stored time that is no number", {"SUSPECT", 5, NAN}, kNow, {signal(5, "web")}, false},
      {"an unknown stored level counts as CLEAR",
       {"SEVERE", 50, two_hours_ago},
       kNow,
       {signal(5, "web")},
       true},
      {"stored points at the top",
       {"SUSPECT", INT64_MAX, two_hours_ago},
       kNow,
       {signal(5, "web")},
       false},
  };
  for (const Case& c : cases) {
    // A new state for each row, so that the stored case is the only history the judgement sees.
    WatchState state = new_watch_context(nullptr, true, "salt", 0, "");
    state.reported[kKey] = c.stored;
    EXPECT_EQ(judge(state, c.signals, c.now).emitted, c.emitted) << c.what;
  }
}

TEST(JudgeLevel, TrustedKeysAreNeverReported) {
  WatchState state = new_watch_context(nullptr, true, "salt", 0, "");
  state.trusted_cases.insert(kKey);
  EXPECT_FALSE(judge(state, {signal(9, "a"), signal(9, "b"), signal(9, "c")}).emitted);
  // The same signals under a different trusted key are reported, which proves that the silence
  // above came from the key and not from the score.
  state.trusted_cases = {"ffffffffffffffffffffffffffffffff"};
  EXPECT_TRUE(judge(state, {signal(9, "a"), signal(9, "b"), signal(9, "c")}).emitted);
}

}  // namespace
}  // namespace brevant
