// Numbers typed as option and environment values: plain decimal, nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "base/decimal_number.h"

namespace brevant {
namespace {

TEST(DecimalNumber, ReadsOnlyPlainDecimalFiniteNumbers) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Leading zeros stay decimal, and one side of the point may be empty but not both. 1e400 is
  // refused because it overflows a double. The last text is built with a length so that its NUL
  // byte is part of the input.
  const Case cases[] = {
      {"0", 0},       {"24", 24},          {"+5", 5},          {"-1", -1},
      {"0.5", 0.5},   {".5", 0.5},         {"5.", 5},          {"1e3", 1000},
      {"1E3", 1000},  {"2.5e-1", 0.25},    {"1e+2", 100},      {"007", 7},
      {"0x10", {}},   {"0X10", {}},        {"0x1p4", {}},      {"16h", {}},
      {"1e3x", {}},   {"5 ", {}},          {" 5", {}},         {"", {}},
      {"+", {}},      {"-", {}},           {".", {}},          {"e3", {}},
      {"1e", {}},     {"1e+", {}},         {"1.2.3", {}},      {"++1", {}},
      {"inf", {}},    {"-infinity", {}},   {"nan", {}},        {"NaN(1)", {}},
      {"1e400", {}},  {"5\n", {}},         {"١", {}},          {std::string("5\0", 2), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_number(c.text), c.value) << c.text;
  // Minus zero passes, with its sign.
  ASSERT_TRUE(parse_decimal_number("-0").has_value());
  // Minus zero compares equal to zero, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(*parse_decimal_number("-0")));
}

// Here no fraction, exponent or minus sign is accepted, though a leading plus is, and the limit
// itself is allowed.
TEST(DecimalNumber, ReadsOnlyDecimalDigitsUpToTheLargestValue) {
  struct Case {
    std::string text;
    uint64_t largest;
    std::optional<uint64_t> value;
  };
  // 18446744073709551616 is one more than 64 bits hold; unchecked arithmetic would wrap it to 0
  // and accept it. Leading zeros do not count against the size, so 00080 is 80.
  const Case cases[] = {
      {"0", 65535, 0},
      {"443", 65535, 443},
      {"+8080", 65535, 8080},
      {"00080", 65535, 80},
      {"65535", 65535, 65535},
      {"65536", 65535, {}},
      {"99999999999999999999", 65535, {}},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, {}},
      {"7", 5, {}},
      {"5", 5, 5},
      {"0x10", 65535, {}},
      {"1e3", 65535, {}},
      {"5.0", 65535, {}},
      {"-1", 65535, {}},
      {"+", 65535, {}},
      {"++1", 65535, {}},
      {"", 65535, {}},
      {" 80", 65535, {}},
      {"80 ", 65535, {}},
      {"80x", 65535, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal_count(c.text, c.largest), c.value) << c.text << " " << c.largest;
  }
}

}  // namespace
}  // namespace brevant
