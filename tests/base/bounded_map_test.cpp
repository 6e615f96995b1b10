// The bounded map and set: at the limit the entry placed longest ago makes room for a new one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bounded_map.h"

namespace brevant {
namespace {

template <class Table>
std::vector<int> keys_of(const Table& table) {
  std::vector<int> keys;
  for (const auto& entry : table) keys.push_back(entry.first);
  return keys;
}

TEST(BoundedSet, ForgetsTheKeyPlacedLongestAgoAtTheLimit) {
  struct Case {
    std::string name;
    std::vector<int> inserts;  // in order; a negative number erases its opposite
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"below the limit", {1, 2, 3}, {1, 2, 3}},
      {"one beyond", {1, 2, 3, 4}, {2, 3, 4}},
      {"many beyond", {1, 2, 3, 4, 5, 6, 7}, {5, 6, 7}},
      {"a key placed again is the newest", {1, 2, 3, 1, 4}, {1, 3, 4}},
      {"an erased key makes room", {1, 2, 3, -2, 4}, {1, 3, 4}},
      {"an erased key is not forgotten twice", {1, 2, -1, 3, 4, 5}, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    BoundedSet<int, 3> set;
    for (int key : c.inserts) {
      if (key < 0) {
        EXPECT_EQ(set.erase(-key), 1u) << c.name;
      } else {
        set.insert(key);
      }
    }
    EXPECT_EQ(keys_of(set), c.kept) << c.name;
  }
}

TEST(BoundedSet, TellsWhetherAKeyIsNew) {
  BoundedSet<int, 2> set;
  EXPECT_TRUE(set.insert(1).second);
  EXPECT_FALSE(set.insert(1).second);
  EXPECT_TRUE(set.insert(2).second);
  EXPECT_TRUE(set.insert(3).second);  // 1 goes
  EXPECT_TRUE(set.insert(1).second);
}

TEST(BoundedSet, ErasesWhatThePredicatePicksAndKeepsTheOrderOfTheRest) {
  BoundedSet<int, 4> set{1, 2, 3, 4};
  EXPECT_EQ(set.erase_if([](int key) { return key % 2 == 0; }), 2u);
  set.insert(5);
  set.insert(6);
  set.insert(7);  // 1, the oldest left, goes
  EXPECT_EQ(keys_of(set), (std::vector<int>{3, 5, 6, 7}));
}

TEST(BoundedSet, ACopyKeepsItsOwnOrder) {
  BoundedSet<int, 2> first{1, 2};
  BoundedSet<int, 2> copy = first;
  first.insert(3);
  copy.insert(1);
  copy.insert(4);
  EXPECT_EQ(keys_of(first), (std::vector<int>{2, 3}));
  EXPECT_EQ(keys_of(copy), (std::vector<int>{1, 4}));
  // Equal by their entries, whatever order they were placed in.
  EXPECT_EQ((BoundedSet<int, 2>{1, 4}), (BoundedSet<int, 2>{4, 1}));
  EXPECT_NE((BoundedSet<int, 2>{1, 4}), (BoundedSet<int, 2>{1, 5}));
}

TEST(BoundedMap, AWriteMakesItsKeyTheNewest) {
  BoundedMap<int, std::string, 2> map{{1, "a"}, {2, "b"}};
  map[1] = "c";
  map[3] = "d";  // 2 goes: 1 was written after it
  EXPECT_EQ(keys_of(map), (std::vector<int>{1, 3}));
  EXPECT_EQ(map.at(1), "c");
  EXPECT_EQ(map.find(2), map.end());
  EXPECT_EQ(map.find(3)->second, "d");
}

}  // namespace
}  // namespace brevant
