/*
 * Pins exact results of the small text, id, random and time helpers, edge cases included. The
 * random bytes and the clock come from a FakePlatform in scope, which makes those results
 * repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/case_id.h"
#include "base/clip_text.h"
#include "base/clock.h"
#include "base/random_hex.h"
#include "fakes/fake_platform.h"

namespace brevant {
namespace {

TEST(ClipText, ReplacesControlsAndAngleBracketsAndCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // Each control character or angle bracket becomes one space and runs are not merged, so ">\t"
  // gives two. The limit counts code points, not bytes: two four-byte characters fit in 2. The
  // explicit length 6 keeps the NUL inside the string.
  const Case cases[] = {
      {"a<b>\tc", 40, "a b  c"},
      {std::string("x\0y\x1f\x7fz", 6), 40, "x y  z"},
      {"\xc2\x85keep", 40, "\xc2\x85keep"},  // U+0085 is not cut
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80z", 2, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},  // non-BMP = 1
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"ab\xff", 40, "ab\xef\xbf\xbd"},  // invalid byte becomes U+FFFD
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_text(c.text, c.n), c.expected) << c.text;
  EXPECT_EQ(clip_text(std::string(500, 'q'), 300), std::string(300, 'q'));
}

TEST(CaseId, KnownValuesAndSensitivity) {
  // Expected values from the sha256sum command.
  std::string id = make_case_id("salt", "subject");
  EXPECT_EQ(id, "8f13b91bff72865667cf73be25942b3a");
  EXPECT_EQ(id, make_case_id("salt", "subject"));
  EXPECT_NE(id, make_case_id("salu", "subject"));
  EXPECT_NE(id, make_case_id("salt", "subjecu"));
  // The same address under another prefix is another case.
  EXPECT_NE(make_case_id("s", "web:10.0.0.5"), make_case_id("s", "webfile:10.0.0.5"));
  // An empty subject hashes "salt:kestrane:".
  EXPECT_EQ(make_case_id("", ""), "35096f380997a51dc6ff99a630ed4d94");
}

TEST(CaseId, Validation) {
  EXPECT_TRUE(is_case_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_case_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_case_id("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(is_case_id("0123456789abcdef0123456789abcde"));
  // Still 32 characters long, so the space alone makes it fail.
  EXPECT_FALSE(is_case_id("0123456789abcdef 123456789abcdef"));
  EXPECT_FALSE(is_case_id(std::string(64, 'a')));
}

TEST(RandomHex, DigitsAndFailure) {
  fakes::FakePlatform fake;
  // The fake gives bytes 0, 1, 2, ...: byte 10 must print as 0a.
  std::string hex = random_hex(12);
  EXPECT_EQ(hex, "000102030405060708090a0b");
  EXPECT_EQ(random_hex(4).size(), 8u);
  fake.random.failing = true;
  // random_hex has no error to return: without random bytes it ends the process. The dot in
  // "system.s" matches the apostrophe.
  EXPECT_DEATH(
      random_hex(4),
      "the operating system.s random source: the random source is switched off \\(os error 5\\)");
}

TEST(UnixNow, EpochAndFraction) {
  fakes::FakePlatform fake;
  // A file time counts 100 ns ticks from 1601, and 116444736000000000 of them lead to 1970. One
  // tick earlier gives 0, not a negative time; below, 15 * 10000000 + 2500000 ticks are 15.25
  // seconds.
  fake.clock.set_filetime(116444736000000000 - 1);
  EXPECT_EQ(unix_now(), 0.0);
  fake.clock.set_filetime(116444736000000000 + 15 * 10000000LL + 2500000);
  EXPECT_DOUBLE_EQ(unix_now(), 15.25);
  EXPECT_EQ(whole_seconds(15.99), 15);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so both need a
  // defined result: 0 and the largest value.
  EXPECT_EQ(whole_seconds(std::nan("")), 0);
  EXPECT_EQ(whole_seconds(1e300), INT64_MAX);
}

}  // namespace
}  // namespace brevant
