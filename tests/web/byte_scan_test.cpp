// The word-at-a-time scanners against byte-by-byte definitions, on texts where the bytes that
// matter sit at every position of a word, and at every start position.
#include "web/byte_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "web/web_text.h"

namespace brevant {
namespace {

std::size_t first_where(std::string_view text, std::size_t pos, auto&& matters) {
  while (pos < text.size() && !matters(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// Mostly printable ASCII with, here and there, a byte next to one of the scanners' edges.
std::string random_text(std::mt19937& random) {
  const std::string edges = std::string("\x00\x08\x09\x0a\x0d\x1e\x1f\x20\x21/09:\x7e\x7f", 15) +
                            "\x80\xb0\xba\xbf\xc2\xe2\xff]\"%+";
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Some texts long and sparse enough for long runs without a byte that matters.
  const bool sparse = pick(3) == 0;
  std::string text;
  for (std::size_t n = pick(sparse ? 200 : 70); n > 0; --n) {
    text.push_back(pick(sparse ? 90 : 12) == 0 ? edges[pick(edges.size())]
                                               : static_cast<char>('a' + pick(26)));
  }
  return text;
}

// One form of the scanners (the portable one, or the vector one of this processor).
struct Scanners {
  const char* name;
  std::size_t (*find_unplain_byte)(std::string_view, std::size_t, unsigned char);
  std::size_t (*skip_plain_blocks)(std::string_view, std::size_t, unsigned char);
  std::size_t (*find_digit_or_non_ascii)(std::string_view, std::size_t);
  std::size_t (*find_byte)(std::string_view, std::size_t, char);
  std::size_t (*find_escape_or_non_ascii)(std::string_view, std::size_t);
};

const Scanners kForms[] = {
    {"portable", byte_scan::portable::find_unplain_byte, byte_scan::portable::skip_plain_blocks,
     byte_scan::portable::find_digit_or_non_ascii, byte_scan::portable::find_byte,
     byte_scan::portable::find_escape_or_non_ascii},
#if defined(__SSE2__)
    {"sse2", byte_scan::sse2::find_unplain_byte, byte_scan::sse2::skip_plain_blocks,
     byte_scan::sse2::find_digit_or_non_ascii, byte_scan::sse2::find_byte,
     byte_scan::sse2::find_escape_or_non_ascii},
#endif
    {"chosen", find_unplain_byte, skip_plain_blocks, find_digit_or_non_ascii, find_byte,
     find_escape_or_non_ascii},
};

TEST(ByteScan, WordScannersFindWhatAByteLoopFinds) {
  for (const Scanners& form : kForms) {
    SCOPED_TRACE(form.name);
    std::mt19937 random(16);
    for (int i = 0; i < 3000; ++i) {
      std::string text = random_text(random);
      for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        for (unsigned char limit : {0x00, 0x1F, 0x21, 0x80}) {
          auto unplain = [&](unsigned char b) { return b < limit || b >= 0x80; };
          ASSERT_EQ(form.find_unplain_byte(text, pos, limit), first_where(text, pos, unplain))
              << ::testing::PrintToString(text) << " from " << pos << " limit " << int(limit);
          std::size_t block = form.skip_plain_blocks(text, pos, limit);
          ASSERT_LE(block, first_where(text, pos, unplain)) << ::testing::PrintToString(text);
          ASSERT_TRUE(block + 32 > text.size() || first_where(text, block, unplain) < block + 32);
        }
        auto digit_or_high = [](unsigned char b) { return (b >= '0' && b <= '9') || b >= 0x80; };
        ASSERT_EQ(form.find_digit_or_non_ascii(text, pos), first_where(text, pos, digit_or_high))
            << ::testing::PrintToString(text) << " from " << pos;
        auto escape = [](unsigned char b) { return b == '%' || b == '+' || b >= 0x80; };
        ASSERT_EQ(form.find_escape_or_non_ascii(text, pos), first_where(text, pos, escape))
            << ::testing::PrintToString(text) << " from " << pos;
        for (char c : {'\0', ']', '"', '\x80', '\xff', 'a'}) {
          auto same = [&](unsigned char b) { return b == static_cast<unsigned char>(c); };
          ASSERT_EQ(form.find_byte(text, pos, c), first_where(text, pos, same))
              << ::testing::PrintToString(text) << " from " << pos << " byte " << int(c);
        }
      }
    }
  }
  std::mt19937 random(16);
  for (int i = 0; i < 5000; ++i) {
    std::string text = random_text(random);
    ASSERT_EQ(is_valid_text(text), is_valid_utf8(text)) << ::testing::PrintToString(text);
  }
}

// The block-at-a-time walk over marked bytes against a byte loop, for each form of the block
// marker, with the walk told to go on from just past each byte or from further on (as a line
// break of several bytes does), across the edges of the 64-byte blocks.
TEST(ByteScan, WalkOverMarkedBytesVisitsWhatAByteLoopVisits) {
  using Mask = uint64_t (*)(const char*, unsigned char);
  struct Form {
    const char* name;
    void (*walk)(std::string_view, unsigned char, const std::function<std::size_t(std::size_t)>&);
  };
  auto walk_with = []<Mask M>() {
    return [](std::string_view text, unsigned char limit,
              const std::function<std::size_t(std::size_t)>& on_byte) {
      for_each_unplain_byte<const std::function<std::size_t(std::size_t)>&, M>(text, limit,
                                                                               on_byte);
    };
  };
  const Form forms[] = {
    {"portable", walk_with.operator()<byte_scan::portable::unplain_mask64>()},
#if defined(__SSE2__)
    {"sse2", walk_with.operator()<byte_scan::sse2::unplain_mask64>()},
#endif
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::mt19937 random(18);
    for (int i = 0; i < 4000; ++i) {
      std::string text = random_text(random);
      if (i % 4 == 0) text = text + text + text;  // several blocks
      for (unsigned char limit : {0x00, 0x1F, 0x21, 0x80}) {
        auto unplain = [&](unsigned char b) { return b < limit || b >= 0x80; };
        const std::size_t skip = 1 + random() % 3;  // go on 1 to 3 bytes past each one
        std::vector<std::size_t> expected, got;
        for (std::size_t pos = first_where(text, 0, unplain); pos < text.size();
             pos = first_where(text, pos + skip, unplain)) {
          expected.push_back(pos);
          if (pos + skip >= text.size()) break;
        }
        form.walk(text, limit, [&](std::size_t pos) {
          got.push_back(pos);
          return pos + skip;
        });
        ASSERT_EQ(got, expected) << ::testing::PrintToString(text) << " limit " << int(limit);
      }
    }
  }
}

// The first n characters, counted one by one.
TEST(ByteScan, FirstCharactersAsCounted) {
  std::mt19937 random(17);
  const std::string_view pieces[] = {"a", "/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t n = random() % 60; n > 0; --n) {
      starts.push_back(text.size());
      text += pieces[random() % (random() % 3 == 0 ? 5 : 2)];
    }
    for (std::size_t n = 0; n <= starts.size() + 1; ++n) {
      std::size_t end = n < starts.size() ? starts[n] : text.size();
      ASSERT_EQ(first_chars(text, n), std::string_view(text).substr(0, end)) << text << " " << n;
    }
  }
}

}  // namespace
}  // namespace brevant
