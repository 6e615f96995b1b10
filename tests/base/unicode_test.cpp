/*
 * Checks the UTF-8 helpers and the FixedPattern wrapper, which have to agree on what Unicode calls
 * white space: U+00A0 separates fields, is trimmed and matches \s. Text is written as byte
 * escapes, and broken input is part of the contract: casing and decoding put U+FFFD in its place,
 * while splitting leaves it alone.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include "base/fixed_regex.h"

namespace brevant {
namespace {

TEST(Unicode, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower("C:\\Windows\\CMD.EXE"), "c:\\windows\\cmd.exe");
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(to_lower("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");    // ΣΑ, root locale
  // Lower casing can change the length, here from two bytes to three, so offsets into the original
  // do not hold in the result.
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");                   // İ -> i + dot above
  EXPECT_EQ(to_lower("A\xff"), "a\xef\xbf\xbd");
}

TEST(Unicode, LossyDecodingReplacesEachBadSequence) {
  EXPECT_EQ(decode_lossy("ok"), "ok");
  EXPECT_EQ(decode_lossy("a\xc3"), "a\xef\xbf\xbd");                                // cut sequence
  // No valid sequence starts with ED A0, so each of the three bytes is replaced by itself. E2 82
  // below is the start of a valid three-byte sequence, so it gets one replacement for both bytes.
  EXPECT_EQ(decode_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(decode_lossy("\xe2\x82"), "\xef\xbf\xbd");  // one maximal prefix
  // A high surrogate without its partner has no UTF-8 form and becomes a single U+FFFD.
  EXPECT_EQ(utf16_to_utf8(u"a\xd800z"), "a\xef\xbf\xbdz");
}

TEST(Unicode, WhiteSpaceTrim) {
  EXPECT_EQ(trim_white_space("  hello\r\n"), "hello");
  EXPECT_EQ(trim_white_space("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0, U+3000
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_TRUE(is_white_space(0x2029));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space
}

TEST(Unicode, FieldsAreSplitAtWhiteSpaceRuns) {
  struct Case {
    std::string_view text;
    // The fields are views, not copies, so they may be used only as long as the text they were cut
    // from lives.
    std::vector<std::string_view> fields;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xa0b"
  // would be read as one escape, not as A0 and the letter b.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"one", {"one"}},
      {"  one two\t\tthree ", {"one", "two", "three"}},
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       {"a", "b", "c"}},  // U+00A0, U+3000
      {"a\xe2\x80\x8b"
       "b",
       {"a\xe2\x80\x8b"
        "b"}},                            // zero width space is no white space
      {"\xff x\xc3", {"\xff", "x\xc3"}},  // broken bytes stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(white_space_fields(c.text), c.fields) << c.text;
}

TEST(FixedRegex, ShorthandClassesAreUnicode) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool full;
  };
  // The shorthands are tried alone and inside brackets, since a class must combine the Unicode set
  // with its other members, and a negated one with the negation of the class.
  static const FixedPattern digit("\\d+");
  static const FixedPattern digit_in_class("[\\d.]+");
  static const FixedPattern space("a\\sb");
  static const FixedPattern space_in_class("a[\\s,]b");
  static const FixedPattern not_space("\\S+");
  static const FixedPattern not_space_in_class("[\\Sx]+");
  static const FixedPattern word("\\w+");
  static const FixedPattern not_word("\\W");
  static const FixedPattern not_word_in_class("[^\\W_]+");
  EXPECT_TRUE(
      digit.full_match("\xd9\xa3"
                       "12"));  // U+0663 ARABIC-INDIC THREE
  EXPECT_TRUE(digit_in_class.full_match("1.\xd9\xa3"));
  EXPECT_TRUE(
      space.full_match("a\xc2\xa0"
                       "b"));  // U+00A0
  EXPECT_TRUE(
      space_in_class.full_match("a\xc2\xa0"
                                "b"));
  EXPECT_TRUE(space_in_class.full_match("a,b"));
  EXPECT_FALSE(
      not_space.full_match("a\xc2\xa0"
                           "b"));
  EXPECT_TRUE(not_space.full_match("\xc3\xa9\xd9\xa3"));
  EXPECT_TRUE(not_space_in_class.full_match("xy\xc3\xa9"));
  EXPECT_FALSE(not_space_in_class.full_match("x y"));
  EXPECT_TRUE(word.full_match("\xc3\xa9t\xc3\xa9_1"));
  EXPECT_TRUE(not_word.full_match("-"));
  EXPECT_FALSE(not_word.full_match("\xc3\xa9"));
  EXPECT_TRUE(not_word_in_class.full_match("ab\xc3\xa9"));
  EXPECT_FALSE(not_word_in_class.full_match("a_b"));
}

TEST(FixedRegex, WordBoundaryStaysAscii) {
  // \b sees only ASCII word characters: between "é" and "x" there is a boundary.
  static const FixedPattern boundary("\\bx");
  EXPECT_TRUE(boundary.search("\xc3\xa9x"));
  EXPECT_FALSE(boundary.search("ax"));
}

TEST(FixedRegex, FlagsCapturesFindAndReplace) {
  static const FixedPattern ci("powershell", {.case_insensitive = true});
  EXPECT_TRUE(ci.search("C:\\PowerShell.exe"));
  static const FixedPattern dot("a.b", {.dot_matches_newline = true});
  EXPECT_TRUE(dot.full_match("a\nb"));
  static const FixedPattern groups("(\\w+)=(\\d+)?");
  auto caps = groups.captures("x key= y");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)[1], "key");
  // The search passes over "x", which no "=" follows, and matches "key=". The optional group took
  // no part, so it has no value, which is not the same as an empty one.
  EXPECT_FALSE((*caps)[2].has_value());
  EXPECT_FALSE(groups.captures("!!!"));
  static const FixedPattern number("[0-9]+");
  EXPECT_EQ(number.find_all("a1b22c333"), (std::vector<std::string_view>{"1", "22", "333"}));
  EXPECT_EQ(number.replace_all("port 8080 pid 12", "0"), "port 0 pid 0");
  static const FixedPattern empty("x*");
  // An empty match counts at each position, the end included: before a, before b and after b.
  EXPECT_EQ(empty.replace_all("ab", "-"), "-a-b-");
}

TEST(FixedRegex, BadPatternIsFatal) {
  static const FixedPattern broken("(unclosed");
  // Constructing the bad pattern one line earlier does no harm; the process ends at its first use.
  // A pattern that no test runs can therefore hide a mistake.
  EXPECT_DEATH(broken.search("x"), "a fixed pattern");
}

}  // namespace
}  // namespace brevant
