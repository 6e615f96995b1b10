/*
 * Checks the wrappers around the JSON library: dumping to compact, sorted text, parsing input from
 * outside with a depth limit, and typed reads of numbers and members. Parsing comes in two forms,
 * with and without an error text, and the nesting test holds both to the same verdict. The readers
 * return an empty optional or a null pointer when the kind is wrong, so callers need no exception
 * handling.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

TEST(Json, CompactSortedAndNeverThrows) {
  // Keys sort by byte value, so "A" comes before "a", and 1.0 keeps its point so that it reads
  // back as a float.
  Json value = {{"b", 1}, {"a", "x"}, {"c", 1.0}, {"A", nullptr}};
  EXPECT_EQ(dump_json(value), R"({"A":null,"a":"x","b":1,"c":1.0})");
  // The invalid byte is replaced by U+FFFD, encoded as EF BF BD, instead of raising an error.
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

TEST(Json, DeepNestingAndBytesAfterTheValueAreDamaged) {
  // The innermost value is a number and adds no level, so depth is exactly the number of brackets.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text.append(open);
    text.append("1");
    for (std::size_t i = 0; i < depth; ++i) text.append(close);
    return text;
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // Level 64 is the last one accepted. The texts with a NUL byte are built with explicit lengths,
  // since a plain literal would end at that byte and hide what follows.
  const Case cases[] = {
      {nested(64, "[", "]"), true},
      {nested(65, "[", "]"), false},
      {nested(64, "{\"a\":", "}"), true},
      {nested(65, "{\"[\":", "}"), false},                // brackets inside keys do not count
      {"[\"" + std::string(100, '[') + "\"]", true},      // nor inside texts
      {"[\"\\\"" + std::string(100, '[') + "\"]", true},  // after an escaped quote
      {nested(100000, "[", "]"), false},
      {std::string("{\"a\":1}\0{\"broken", 16), false},
      {std::string("[1]\0", 4), false},
      {std::string("[\"a\0b\"]", 7), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
    EXPECT_EQ(parse_json_or_error(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
  }
  EXPECT_EQ(parse_json_or_error(nested(65, "[", "]")).error(),
            "the value nests deeper than 64 levels");
}

TEST(Json, ParseErrorsAreShortAndPrintable) {
  // The parser quotes the bad token: a huge one, control bytes and broken UTF-8 must not pass.
  auto huge = parse_json_or_error("[" + std::string(1000000, 'x') + "]");
  ASSERT_FALSE(huge);
  // The input is a million characters long, so the quoted token has to be cut.
  EXPECT_LE(huge.error().size(), 300u);
  auto odd = parse_json_or_error("[tru\x01\xff<]");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().find('\x01'), std::string::npos) << odd.error();
  EXPECT_EQ(odd.error().find('<'), std::string::npos) << odd.error();
  EXPECT_EQ(odd.error().find('\xff'), std::string::npos) << odd.error();
}

TEST(Json, NumberKindsStayApart) {
  // Element 3 is the largest unsigned 64-bit value, and element 5 is one above the largest signed
  // one, so neither fits json_i64.
  auto v = *parse_json(R"([3, 3.0, -4, 18446744073709551615, "3", 9223372036854775808])");
  EXPECT_EQ(json_i64(v[0]), 3);
  // 3.0 is refused as an integer although its value is whole; json_number accepts it.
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
  // A member of the wrong kind reads like a missing one, and so does a lookup in something that is
  // not an object.
  EXPECT_EQ(json_text(v, "n"), std::nullopt);
  EXPECT_EQ(json_text(Json::array(), "name"), std::nullopt);
  EXPECT_EQ(json_member(v, "missing"), nullptr);
}

}  // namespace
}  // namespace brevant
