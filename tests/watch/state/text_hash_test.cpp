#include "watch/state/text_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace brevant {
namespace {

// The word-load comparison against a byte comparison: texts of every length up to past the
// longest compared in words, equal, or differing in one byte at each position (the first and
// last bytes, the ones two overlapping loads share, the top bit of a byte), or in length alone.
TEST(TextEqual, AgreesWithAByteComparisonAtEveryLengthAndPosition) {
  const TextEqual equal;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    const std::string copy = a;
    EXPECT_TRUE(equal(a, copy)) << n;
    EXPECT_FALSE(equal(a, a + "x")) << n;
    EXPECT_FALSE(equal(a + "x", a)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (char flip : {'\x01', '\x80'}) {
        std::string b = a;
        b[i] = static_cast<char>(b[i] ^ flip);
        EXPECT_FALSE(equal(a, b)) << n << " at " << i;
        EXPECT_FALSE(equal(b, a)) << n << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace brevant
