/*
 * Checks how learned scoring data is read from disk and turned into usable tables. read_learned
 * yields a JSON object, or an empty one when the file is missing, unreadable or holds something
 * else. policy_table and shape_pairs then take parsed JSON, drop bad entries one by one and keep
 * the rest. Both replace what the output argument held before, so stale entries cannot survive a
 * reload.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "score/score.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

Json parsed(std::string_view text) {
  // A literal that fails to parse is reported here, and the test carries on with a null value
  // instead of reading an empty optional.
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(Json());
}

TEST(PolicyTable, KeepsOnlyWellFormedKindsAndSteps) {
  // The old entry is there to show that the table is replaced, not merged into.
  PolicyTable table = {{"old_entry", 1}};
  policy_table(table, parsed(R"({"unsigned_program": 2, "fresh_file": -1})"));
  EXPECT_EQ(table, (PolicyTable{{"fresh_file", -1}, {"unsigned_program", 2}}));

  std::string forty(40, 'k');
  // Kept kinds have 3 to 40 lower-case letters or underscores, and kept steps are the integers -2,
  // -1, 1 and 2. 1.0 is dropped for its type. The huge value is 2^64-1, which would turn into an
  // acceptable -1 if it were wrapped to a signed integer. A kind need not be a known one.
  policy_table(table, parsed(R"({
      "zero_kind": 0, "three_kind": 3, "minus_three": -3, "float_kind": 1.0, "text_kind": "1",
      "bool_kind": true, "null_kind": null, "huge_kind": 18446744073709551615,
      "ab": 1, "Upper_kind": 1, "digit_kind1": 1, "dash-kind": 1, "x": 2,
      "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": 1,
      "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": -2,
      "abc": 1, "no_such_kind_at_all": -1})"));
  EXPECT_EQ(table, (PolicyTable{{"abc", 1}, {forty, -2}, {"no_such_kind_at_all", -1}}));

  for (const char* other : {"[]", R"("beaconing")", "null", "2", R"([["beaconing", 1]])"}) {
    table = {{"beaconing", 2}};
    policy_table(table, parsed(other));
    EXPECT_TRUE(table.empty()) << other;
  }
}

TEST(ShapePairs, OrdersDeduplicatesAndLooksAtFortyElements) {
  using Pairs = std::vector<ShapePair>;
  struct Case {
    const char* json;
    Pairs pairs;
  };
  // Names within a pair are put in order first, so the same pair written both ways becomes one
  // entry.
  const Case cases[] = {
      {R"([["unusual_port", "beaconing"]])", {{"beaconing", "unusual_port"}}},
      {R"([["fan_out", "fan_out"]])", {}},
      {R"([["fan_out", "beaconing", "unusual_port"]])", {}},
      {R"([["fan_out", "beaconing"], ["beaconing", "fan_out"]])", {{"beaconing", "fan_out"}}},
      {R"([["fan_out", "tor_routing"], ["beaconing", "unusual_port"], ["beaconing", "fan_out"]])",
       {{"beaconing", "fan_out"}, {"beaconing", "unusual_port"}, {"fan_out", "tor_routing"}}},
      {R"([["fan_out"], ["fan_out", 3], "fan_out", ["ab", "fan_out"], ["Fan_out", "beaconing"],
          {"a": "fan_out", "b": "beaconing"}, ["fan_out", "beaconing"]])",
       {{"beaconing", "fan_out"}}},
      {R"({"shapes": [["fan_out", "beaconing"]]})", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    Pairs pairs = {{"old_a", "old_b"}};
    shape_pairs(pairs, parsed(c.json));
    EXPECT_EQ(pairs, c.pairs) << c.json;
  }

  // 45 valid pairs: the first 40 elements only.
  Json many = Json::array();
  // The index is spelled in letters because policy_table refuses digits in a kind. 0 gives
  // "kind_az" and 26 gives "kind_azz", so no two names collide and nothing is lost as a duplicate.
  for (int i = 0; i < 45; ++i)
    many.push_back(
        {"kind_" + std::string(1, char('a' + i % 26)) + std::string(i / 26 + 1, 'z'), "base"});
  Pairs pairs;
  shape_pairs(pairs, many);
  ASSERT_EQ(pairs.size(), 40u);
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
  for (const ShapePair& pair : pairs) EXPECT_LT(pair.a, pair.b);
  // Invalid elements count toward the 40 as well.
  Json late = Json::array();
  for (int i = 0; i < 40; ++i) late.push_back({"fan_out", "fan_out"});
  late.push_back({"fan_out", "beaconing"});
  // The vector still holds 40 pairs from above, so this also shows clearing when nothing is
  // accepted.
  shape_pairs(pairs, late);
  EXPECT_TRUE(pairs.empty());
}

TEST(ReadLearned, AnObjectOrAnEmptyOne) {
  testing::TempFolder dir;
  EXPECT_EQ(read_learned(dir.path()), Json::object());  // missing

  struct Case {
    const char* content;
    Json expected;
  };
  const Case cases[] = {
      {R"({"policy":{"fan_out":-1},"shapes":[]})",
       parsed(R"({"policy":{"fan_out":-1},"shapes":[]})")},
      {" {} \n", Json::object()},
      {"[]", Json::object()},
      {"\"text\"", Json::object()},
      {"{\"policy\":", Json::object()},
      {"{} {}", Json::object()},
      {"", Json::object()},
  };
  for (const Case& c : cases) {
    dir.write("learned.json", c.content);
    EXPECT_EQ(read_learned(dir.path()), c.expected) << c.content;
  }

  // This object differs from an empty one, so the result below can only come from the failed read.
  dir.write("learned.json", R"({"policy":{}})");
  fakes::FakePlatform fake;
  fake.files.fail("read", "learned.json");
  EXPECT_EQ(read_learned(dir.path()), Json::object());
}

}  // namespace
}  // namespace brevant
