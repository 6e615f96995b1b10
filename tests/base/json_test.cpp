#include "base/json.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

TEST(Json, CompactSortedAndNeverThrows) {
  Json value = {{"b", 1}, {"a", "x"}, {"c", 1.0}, {"A", nullptr}};
  EXPECT_EQ(dump_json(value), R"({"A":null,"a":"x","b":1,"c":1.0})");
  EXPECT_EQ(dump_json(Json("bad\xff")), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(dump_json(Json(0.1)), "0.1");
}

TEST(Json, ParseOutsideInput) {
  EXPECT_TRUE(parse_json(" [1, 2] \n"));
  EXPECT_FALSE(parse_json("[1, 2] x"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("{\"a\":"));
  EXPECT_FALSE(parse_json("\"\xff\""));  // not UTF-8
}

TEST(Json, NumberKindsStayApart) {
  auto v = *parse_json(R"([3, 3.0, -4, 18446744073709551615, "3", 9223372036854775808])");
  EXPECT_EQ(json_i64(v[0]), 3);
  EXPECT_EQ(json_i64(v[1]), std::nullopt);
  EXPECT_EQ(json_i64(v[2]), -4);
  EXPECT_EQ(json_u64(v[2]), std::nullopt);
  EXPECT_EQ(json_u64(v[3]), UINT64_MAX);
  EXPECT_EQ(json_i64(v[3]), std::nullopt);
  EXPECT_EQ(json_number(v[4]), std::nullopt);
  EXPECT_EQ(json_i64(v[5]), std::nullopt);
  EXPECT_EQ(json_number(v[1]), 3.0);
  EXPECT_TRUE(is_json_integer(v[3]));
  EXPECT_FALSE(is_json_integer(v[1]));
}

TEST(Json, Members) {
  auto v = *parse_json(R"({"name":"x","n":1})");
  EXPECT_EQ(json_text(v, "name"), "x");
  EXPECT_EQ(json_text(v, "n"), std::nullopt);
  EXPECT_EQ(json_text(Json::array(), "name"), std::nullopt);
  EXPECT_EQ(json_member(v, "missing"), nullptr);
}

}  // namespace
}  // namespace brevant
