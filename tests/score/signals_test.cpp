/*
 * Checks scoring in two stages. add_signal applies the policy to the points of one signal and
 * appends it or drops it; fold_assessment then turns a finished list into a score, a level and
 * categories. The fold tests build their lists directly, so no policy has a part in their numbers.
 * The last test fixes the JSON text of a signal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "score/score.h"

namespace brevant {
namespace {

TEST(AddSignal, AppliesThePolicyCapsAndDrops) {
  // Trust kinds aside, the number is added to the points raised under that id:
  // credential_theft_tool at 6 becomes 8. For "big" at the int64_t maximum a plain addition of 5
  // would overflow, yet 9 must come out.
  const PolicyTable policy = {{"credential_theft_tool", 2},
                              {"dcsync_pattern", 2},
                              {"unusual_port", -2},
                              {"fan_out", -1},
                              {"owner_trusted", 2},
                              {"installed_program", -2},
                              {"odd", std::numeric_limits<int64_t>::min()},
                              {"big", 5}};
  struct Case {
    const char* id;
    int64_t points;
    std::optional<int64_t> kept;  // nothing: dropped
  };
  const Case cases[] = {
      {"unusual_port", 2, std::nullopt},  // 2 - 2 = 0: dropped
      {"fan_out", 2, 1},
      {"fan_out", 1, std::nullopt},
      {"credential_theft_tool", 6, 8},
      {"dcsync_pattern", 7, 9},
      {"big", 9, 9},         // capped at 9
      {"beaconing", 12, 9},  // capped without an entry too
      {"beaconing", 3, 3},
      {"owner_trusted", -5, -5},  // trust kinds are never adjusted
      {"installed_program", -3, -3},
      {"owner_trusted", 0, 0},
      {"odd", 5, std::nullopt},  // saturates instead of overflowing
      {"big", std::numeric_limits<int64_t>::max(), 9},
      {"unusual_port", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, so an empty one shows that this very signal was dropped.
    std::vector<Signal> signals;
    add_signal(policy, signals, c.id, c.points, "cat", "evidence");
    if (!c.kept) {
      EXPECT_TRUE(signals.empty()) << c.id << " " << c.points;
      continue;
    }
    ASSERT_EQ(signals.size(), 1u) << c.id << " " << c.points;
    EXPECT_EQ(signals[0], (Signal{c.id, *c.kept, "cat", "evidence"}));
  }

  // Zero points alone do not drop a signal: without a policy entry fan_out stays at 0. The drops
  // in the table come from adjustments that bring positive points to zero or below.
  std::vector<Signal> signals;
  add_signal(PolicyTable{}, signals, "fan_out", 0, "pattern", "x");
  add_signal(PolicyTable{}, signals, "beaconing", 3, "pattern", "y");
  ASSERT_EQ(signals.size(), 2u);  // appended in order
  EXPECT_EQ(signals[1].id, "beaconing");
}

TEST(AddSignal, ClipsTheEvidence) {
  // The input has 5 + 295 = 300 characters. Both angle brackets and the line break become one
  // space each, and the cut at 200 leaves 195 of the x.
  std::string evidence = "a<b>\n" + std::string(295, 'x');
  std::vector<Signal> signals;
  add_signal(PolicyTable{}, signals, "risky_command_line", 3, "lineage", evidence);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].evidence, "a b  " + std::string(195, 'x'));
}

TEST(FoldAssessment, LevelScoreAndCategories) {
  struct Case {
    std::vector<Signal> signals;
    const char* level;
    int64_t score;
    std::vector<std::string> categories;
  };
  auto s = [](const char* category, int64_t points) {
    return Signal{"kind", points, category, ""};
  };
  // The score alone does not set the level: 7 points are SUSPECT from two categories but HOSTILE
  // from three. Categories come out sorted and without repeats, and trust and learned are not
  // among them.
  const Case cases[] = {
      {{}, "CLEAR", 0, {}},
      {{s("identity", 2)}, "CLEAR", 2, {"identity"}},
      {{s("identity", 3)}, "WATCH", 3, {"identity"}},
      {{s("identity", 2), s("identity", 2)}, "WATCH", 4, {"identity"}},
      {{s("lineage", 3), s("identity", 2)}, "SUSPECT", 5, {"identity", "lineage"}},
      {{s("lineage", 3), s("identity", 2), s("pattern", 1)},
       "SUSPECT",
       6,
       {"identity", "lineage", "pattern"}},
      {{s("lineage", 4), s("identity", 3)}, "SUSPECT", 7, {"identity", "lineage"}},
      {{s("lineage", 4), s("identity", 2), s("destinations", 1)},
       "HOSTILE",
       7,
       {"destinations", "identity", "lineage"}},
      // trust lowers the score but never the categories
      {{s("lineage", 4), s("identity", 3), s("pattern", 3), s("trust", -5)},
       "SUSPECT",
       5,
       {"identity", "lineage", "pattern"}},
      {{s("trust", -3), s("identity", 1)}, "CLEAR", -2, {"identity"}},
      {{s("pattern", 9), s("trust", 0), s("learned", 0)}, "SUSPECT", 9, {"pattern"}},
  };
  for (const Case& c : cases) {
    Assessment a = fold_assessment(c.signals);
    EXPECT_EQ(a.level, c.level) << c.score;
    EXPECT_EQ(a.score, c.score);
    EXPECT_EQ(a.categories, c.categories) << c.score;
    EXPECT_EQ(a.signals, c.signals);
  }
  EXPECT_EQ(fold_assessment({s("a", std::numeric_limits<int64_t>::max()), s("b", 9)}).score,
            std::numeric_limits<int64_t>::max());
  // The total does not depend on the order of the list: only the whole sum is clamped.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Order {
    std::vector<int64_t> points;
    int64_t score;
  };
  // Clamping after each addition would fail here: max, 1, -1 would end at max - 1. Two maxima and
  // two minima give -2, as each pair leaves -1.
  const Order orders[] = {{{max, 5, -3}, max}, {{5, -3, max}, max},        {{-3, max, 5}, max},
                          {{max, 1, -1}, max}, {{max, max, min, min}, -2}, {{min, -1, 1}, min},
                          {{min, 3, max}, 2}};
  for (const Order& o : orders) {
    std::vector<Signal> list;
    for (int64_t p : o.points) list.push_back(s("a", p));
    EXPECT_EQ(fold_assessment(list).score, o.score) << o.points.size();
  }
}

TEST(Signal, JsonForm) {
  // Keys come out in alphabetical order, not in the order Signal takes its values.
  Json json = Signal{"owner_trusted", -5, "trust", "The owner marked this program as theirs."};
  EXPECT_EQ(
      dump_json(json),
      R"({"category":"trust","evidence":"The owner marked this program as theirs.","id":"owner_trusted","points":-5})");
  EXPECT_TRUE(json["points"].is_number_integer());
}

}  // namespace
}  // namespace brevant
