#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace brevant::platform {
namespace {

// The characters a decoder reads from the bytes, one next_char call each.
std::vector<char32_t> decoded(std::string_view bytes) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t before = pos;
    out.push_back(next_char(bytes, pos));
    if (pos <= before || pos > bytes.size()) {
      ADD_FAILURE() << "the decoder stepped from " << before << " to " << pos;
      break;
    }
  }
  return out;
}

TEST(Utf8, DecodesValidTextAndReplacesEachBrokenSequenceOnce) {
  constexpr char32_t R = kReplacementCharacter;
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
    bool valid;
  };
  const Case cases[] = {
      {"", {}, true},
      {"plain", {'p', 'l', 'a', 'i', 'n'}, true},
      {"\xc3\xa9\xe6\x97\xa5", {0xE9, 0x65E5}, true},
      {"\xf0\x9f\x98\x80", {0x1F600}, true},
      {"\xf4\x8f\xbf\xbf", {0x10FFFF}, true},  // the last character there is
      {std::string("a\0b", 3), {'a', 0, 'b'}, true},
      {"\xff", {R}, false},
      {"\x80z", {R, 'z'}, false},                    // a continuation byte alone
      {"a\xe6\x97", {'a', R}, false},                // cut short at the end
      {"\xe6\x97z", {R, 'z'}, false},                // cut short before another character
      {"\xf0\x9f\x98", {R}, false},                  // one maximal beginning, one U+FFFD
      {"\xc0\xaf", {R, R}, false},                   // overlong form
      {"\xe0\x80\xaf", {R, R, R}, false},            // overlong form of three bytes
      {"\xed\xa0\x80", {R, R, R}, false},            // a surrogate written as UTF-8
      {"\xf4\x90\x80\x80", {R, R, R, R}, false},     // above U+10FFFF
      {"\xe6\x97\xe6\x97\xa5", {R, 0x65E5}, false},  // a broken one, then a whole one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.bytes), c.chars) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    std::string encoded;
    for (char32_t ch : c.chars) append_utf8(encoded, ch);
    EXPECT_EQ(decode_lossy(c.bytes), encoded) << c.bytes;
    EXPECT_EQ(encoded == c.bytes, c.valid) << c.bytes;  // only valid text comes back whole
  }
}

TEST(Utf8, TurnsUtf16IntoUtf8WithLoneSurrogatesReplaced) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"plain \u00e9\u65e5", "plain \xc3\xa9\xe6\x97\xa5"},
      {u"\xd83d\xde00", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {u"\xd800x", "\xef\xbf\xbdx"},          // lone high surrogate
      {u"x\xdc00", "x\xef\xbf\xbd"},          // lone low surrogate
      {u"\xd800", "\xef\xbf\xbd"},            // high surrogate at the end
      {u"\xdc00\xd800", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(std::u16string_view(c.units)), c.utf8) << c.utf8;
  }
}

}  // namespace
}  // namespace brevant::platform
