/*
 * Checks how signal kinds become a verdict: which kinds the tables hold, how JSON turns into a
 * sorted shape, how points and policy steps add up to a level, and how protected shapes, policy
 * entries and attack pairs are chosen and ordered. The tests share no state and build their input
 * from literals. The expected counts, sums and positions still rest on the tables in the learn
 * code, so a new row or changed points there must be matched here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "learn/learn.h"

namespace brevant {
namespace {

TEST(SignalKinds, TablesAgree) {
  int adjustable = 0;
  for (const SignalKind& row : SIGNAL_KINDS) adjustable += is_adjustable_kind(row.kind);
  EXPECT_EQ(adjustable, 33);
  for (std::string_view kind : FIXED_KINDS) EXPECT_NE(signal_kind(kind), nullptr) << kind;
  for (const ReferenceShape& shape : REFERENCE_ATTACK_SHAPES) {
    // An empty entry in a shape names no kind and is skipped; a named one must have a row, or its
    // points could not be counted.
    for (std::string_view kind : shape) {
      if (!kind.empty()) {
        EXPECT_NE(signal_kind(kind), nullptr) << kind;
      }
    }
  }
  // Trust kinds and unknown names are neither counted nor adjustable.
  for (std::string_view kind : {"installed_program", "owner_trusted", "known_baseline", "x"}) {
    EXPECT_EQ(signal_kind(kind), nullptr) << kind;
    EXPECT_FALSE(is_adjustable_kind(kind)) << kind;
  }
}

TEST(CaseShape, KeepsCountableKindsSortedOnce) {
  // Eight elements give two kinds: the repeated runs_from_temp counts once, owner_trusted and
  // learned_attack_shape are dropped, and 7, null and the object are passed over, even though the
  // object holds a kind's name.
  EXPECT_EQ(shape_from_json(Json::parse(R"(["runs_from_temp", "beaconing", "runs_from_temp",
      "owner_trusted", "learned_attack_shape", 7, null, {"id": "fan_out"}])")),
            (CaseShape{"beaconing", "runs_from_temp"}));
  // Only an array is taken as a shape. A bare string gives an empty one even when it names a
  // countable kind.
  for (const char* other : {R"({"signals": ["beaconing"]})", R"("beaconing")", "null", "[]"}) {
    EXPECT_TRUE(shape_from_json(Json::parse(other)).empty()) << other;
  }
  EXPECT_EQ(shape_kinds(Json("web_shell_file")), "web_shell_file");
  EXPECT_EQ(shape_kinds(Json("learned_attack_shape")), std::nullopt);
  EXPECT_EQ(shape_kinds(Json("Beaconing")), std::nullopt);
}

TEST(CaseShape, LevelCountsOnlyKindsLeftWithPoints) {
  struct Case {
    CaseShape kinds;
    // Steps added to a kind's own points; a kind without an entry keeps its points.
    PolicyTable policy;
    int64_t sum;
    std::string_view level;
  };
  // The level depends on more than the sum: 7 points over three categories are HOSTILE, while 9
  // from dcsync_pattern alone are SUSPECT. Steps of 5 and of INT64_MAX both leave that kind at 9,
  // so a huge step neither raises the sum further nor overflows it. A step for an unknown kind
  // adds nothing, which leaves the 2 points of fan_out.
  const Case cases[] = {
      {{"shell_from_web_server", "risky_command_line"}, {}, 6, "SUSPECT"},
      {{"shell_from_web_server", "risky_command_line"}, {{"risky_command_line", -2}}, 4, "WATCH"},
      {{"runs_from_temp", "unusual_port", "beaconing"}, {}, 7, "HOSTILE"},
      // At 0 points a kind drops out with its category: two categories left.
      {{"runs_from_temp", "unusual_port", "beaconing"}, {{"unusual_port", -1}}, 6, "SUSPECT"},
      {{"dcsync_pattern"}, {{"dcsync_pattern", 5}}, 9, "SUSPECT"},
      {{"dcsync_pattern"}, {{"dcsync_pattern", INT64_MAX}}, 9, "SUSPECT"},
      {{"user_writable_path"}, {{"user_writable_path", -2}}, 0, "CLEAR"},
      {{"web_shell_file"}, {}, 5, "SUSPECT"},
      {{"no_such_kind", "fan_out"}, {{"no_such_kind", 9}}, 2, "CLEAR"},
      {{}, {}, 0, "CLEAR"},
  };
  for (const Case& c : cases) {
    ShapeLevel level = shape_level(c.kinds, c.policy);
    EXPECT_EQ(level.sum, c.sum) << ::testing::PrintToString(c.kinds);
    EXPECT_EQ(level.level, c.level) << ::testing::PrintToString(c.kinds);
  }
}

TEST(CaseShape, ProtectedShapesPutAttackRecordsFirst) {
  // The record flagged true is not put among the attack shapes. The two flagged false fill
  // positions 0 and 1, so position 2 is the first table row and position 10 the ninth; 31 of the
  // 33 shapes follow the records.
  std::vector<VerdictRecord> records = {{"k1", {"fan_out"}, true},
                                        {"k2", {"beaconing", "tor_routing"}, false},
                                        {"k3", {"beaconing", "tor_routing"}, false}};
  std::vector<CaseShape> shapes = attack_verdict_shapes(records);
  ASSERT_EQ(shapes.size(), 33u);
  EXPECT_EQ(shapes[0], (CaseShape{"beaconing", "tor_routing"}));
  EXPECT_EQ(shapes[1], shapes[0]);  // not deduplicated
  EXPECT_EQ(shapes[2], (CaseShape{"shell_from_web_server", "risky_command_line"}));  // table order
  EXPECT_EQ(shapes[10], (CaseShape{"runs_from_temp", "unusual_port", "beaconing"}));
  EXPECT_EQ(shapes[19], (CaseShape{"web_shell_file"}));
}

TEST(CaseShape, PolicyEntriesKeepAdjustableSteps) {
  std::vector<PolicyEntry> entries = {{"beaconing", 2},      {"fan_out", 0},
                                      {"web_shell_file", 1}, {"tor_routing", -3},
                                      {"no_such_kind", 1},   {"llm_api_host", -1}};
  // A step other than 0 is not enough to be kept: web_shell_file, tor_routing and no_such_kind
  // have one and are dropped. The two entries left stay in input order.
  EXPECT_EQ(adjustable_policy_entries(entries),
            (std::vector<PolicyEntry>{{"beaconing", 2}, {"llm_api_host", -1}}));
  // Members come back by name, not in the order written. 1.5 and the string "1" are not integers,
  // and 18446744073709551615 does not fit int64_t, so it is left out rather than wrapped to -1.
  EXPECT_EQ(integer_members(
                Json::parse(R"({"b": 1, "a": -2, "c": 1.5, "d": "1", "e": 18446744073709551615,
                                       "f": 9223372036854775807})")),
            (std::vector<PolicyEntry>{{"a", -2}, {"b", 1}, {"f", INT64_MAX}}));
  EXPECT_TRUE(integer_members(Json::parse("[1, 2]")).empty());
}

TEST(CaseShape, AttackPairsStrongestFirstThenByName) {
  std::vector<PairCount> pairs = {
      {"b", "c", 2, 0}, {"a", "z", 2, 0}, {"a", "b", 5, 0}, {"a", "c", 2, 0}};
  // The third value sorts downwards, so 5 leads. The three pairs tied at 2 go by first name, then
  // by second: a-c, a-z, b-c.
  sort_attack_pairs(pairs);
  EXPECT_EQ(pairs, (std::vector<PairCount>{
                       {"a", "b", 5, 0}, {"a", "c", 2, 0}, {"a", "z", 2, 0}, {"b", "c", 2, 0}}));
}

}  // namespace
}  // namespace brevant
