// Finding the next byte that matters in a run of plain ASCII, eight bytes at a time: log lines
// are mostly printable ASCII, and the bytes the readers look for (line breaks, white space,
// characters outside ASCII) are control characters, blanks or bytes at or above 0x80.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brevant {

// The position of the first byte at or after `pos` that is below `limit` (at most 0x80) or at or
// above 0x80; the text's size when there is none.
inline std::size_t find_unplain_byte(std::string_view text, std::size_t pos, unsigned char limit) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t below = kOnes * limit;
  // A byte at or above 0x80 has its top bit set; subtracting `limit` from each byte sets the top
  // bit of a byte below it. A borrow runs only upwards from such a byte, so the lowest byte
  // marked is the first one sought.
  auto marks = [&](const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return ((word - below) | word) & kHigh;
  };
  const char* data = text.data();
  for (; pos + 16 <= text.size(); pos += 16) {
    uint64_t low = marks(data + pos), high = marks(data + pos + 8);
    if (low != 0) return pos + std::countr_zero(low) / 8;
    if (high != 0) return pos + 8 + std::countr_zero(high) / 8;
  }
  if (pos + 8 <= text.size()) {
    if (uint64_t low = marks(data + pos); low != 0) return pos + std::countr_zero(low) / 8;
    pos += 8;
  }
  for (; pos < text.size(); ++pos) {
    unsigned char b = static_cast<unsigned char>(data[pos]);
    if (b < limit || b >= 0x80) return pos;
  }
  return text.size();
}

// Where `find_unplain_byte` should start on a long text: the first block of 32 bytes at or after
// `pos` that holds a byte below `limit` (at most 0x80) or at or above 0x80, or the start of the
// last few bytes. Cheaper than `find_unplain_byte` over long runs, dearer over short ones.
inline std::size_t skip_plain_blocks(std::string_view text, std::size_t pos, unsigned char limit) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t below = kOnes * limit;
  for (; pos + 32 <= text.size(); pos += 32) {
    uint64_t w[4];
    std::memcpy(w, text.data() + pos, sizeof w);
    uint64_t marks = ((w[0] - below) | w[0]) | ((w[1] - below) | w[1]) | ((w[2] - below) | w[2]) |
                     ((w[3] - below) | w[3]);
    if (marks & kHigh) break;
  }
  return pos;
}

// The position of the first ASCII digit or byte at or above 0x80 at or after `pos`; the text's
// size when there is none.
inline std::size_t find_digit_or_non_ascii(std::string_view text, std::size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const char* data = text.data();
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, data + pos, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    // For a byte below 0x80, adding 0x50 sets its top bit from "0" on and adding 0x46 from ":" on,
    // without a carry into the next byte. Only a byte at or above 0x80, marked itself, carries.
    uint64_t marks = (((word + kOnes * 0x50) & ~(word + kOnes * 0x46)) | word) & kHigh;
    if (marks != 0) return pos + std::countr_zero(marks) / 8;
  }
  for (; pos < text.size(); ++pos) {
    unsigned char b = static_cast<unsigned char>(data[pos]);
    if ((b >= '0' && b <= '9') || b >= 0x80) return pos;
  }
  return text.size();
}

}  // namespace brevant
