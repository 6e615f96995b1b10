// Finding the next byte that matters in a run of plain ASCII, many bytes at a time: log lines
// are mostly printable ASCII, and the bytes the readers look for (line breaks, white space,
// characters outside ASCII) are control characters, blanks or bytes at or above 0x80.
//
// Every x86-64 processor has SSE2, which compares 16 bytes in a few instructions; the portable
// forms (eight bytes at a time in a 64-bit word) serve other processors, finish the last few bytes
// of a text and are tested against the vector forms.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brevant {

namespace byte_scan::portable {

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

// The position of the first byte `c` at or after `pos`; the text's size when there is none.
inline std::size_t find_byte(std::string_view text, std::size_t pos, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const char* data = text.data();
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, data + pos, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    // Bytes equal to `c` become zero; a zero byte is marked exactly when it is the first one
    // (a borrow only runs upwards from a zero byte).
    uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    uint64_t marks = (x - kOnes) & ~x & kHigh;
    if (marks != 0) return pos + std::countr_zero(marks) / 8;
  }
  for (; pos < text.size(); ++pos) {
    if (data[pos] == c) return pos;
  }
  return text.size();
}

}  // namespace byte_scan::portable

#if defined(__SSE2__)

namespace byte_scan::sse2 {

inline __m128i load16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Bytes at or above 0x80 are negative as signed bytes, so one signed "less than" marks both a
// byte below `limit` and a byte outside ASCII.
inline unsigned unplain_mask(const char* at, __m128i bound) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(load16(at), bound)));
}

inline std::size_t find_unplain_byte(std::string_view text, std::size_t pos, unsigned char limit) {
  if (limit >= 0x80) return pos < text.size() ? pos : text.size();  // every byte is unplain
  const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
  const char* data = text.data();
  const std::size_t n = text.size();
  while (pos + 16 <= n) {
    if (unsigned mask = unplain_mask(data + pos, bound); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(mask));
    }
    pos += 16;
    // A long run: four blocks at a time until one of them holds the byte.
    for (; pos + 64 <= n; pos += 64) {
      __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(load16(data + pos), bound),
                                              _mm_cmplt_epi8(load16(data + pos + 16), bound)),
                                 _mm_or_si128(_mm_cmplt_epi8(load16(data + pos + 32), bound),
                                              _mm_cmplt_epi8(load16(data + pos + 48), bound)));
      if (_mm_movemask_epi8(any) != 0) break;
    }
  }
  return portable::find_unplain_byte(text, pos, limit);
}

inline std::size_t skip_plain_blocks(std::string_view text, std::size_t pos, unsigned char limit) {
  if (limit >= 0x80) return pos;
  const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
  const char* data = text.data();
  for (; pos + 32 <= text.size(); pos += 32) {
    __m128i any = _mm_or_si128(_mm_cmplt_epi8(load16(data + pos), bound),
                               _mm_cmplt_epi8(load16(data + pos + 16), bound));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  return pos;
}

inline std::size_t find_digit_or_non_ascii(std::string_view text, std::size_t pos) {
  const __m128i below_zero = _mm_set1_epi8('0' - 1), above_nine = _mm_set1_epi8('9' + 1);
  const char* data = text.data();
  for (; pos + 16 <= text.size(); pos += 16) {
    __m128i v = load16(data + pos);
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_zero), _mm_cmplt_epi8(v, above_nine));
    // The top bit of a byte is its own mark of being outside ASCII.
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, v)));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return portable::find_digit_or_non_ascii(text, pos);
}

inline std::size_t find_byte(std::string_view text, std::size_t pos, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  const char* data = text.data();
  for (; pos + 16 <= text.size(); pos += 16) {
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(data + pos), wanted)));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return portable::find_byte(text, pos, c);
}

}  // namespace byte_scan::sse2

namespace byte_scan {
namespace fastest = sse2;
}

#else

namespace byte_scan {
namespace fastest = portable;
}

#endif

// The fastest form this processor has of each scanner above.
inline std::size_t find_unplain_byte(std::string_view text, std::size_t pos, unsigned char limit) {
  return byte_scan::fastest::find_unplain_byte(text, pos, limit);
}
inline std::size_t skip_plain_blocks(std::string_view text, std::size_t pos, unsigned char limit) {
  return byte_scan::fastest::skip_plain_blocks(text, pos, limit);
}
inline std::size_t find_digit_or_non_ascii(std::string_view text, std::size_t pos) {
  return byte_scan::fastest::find_digit_or_non_ascii(text, pos);
}
inline std::size_t find_byte(std::string_view text, std::size_t pos, char c) {
  return byte_scan::fastest::find_byte(text, pos, c);
}

}  // namespace brevant
