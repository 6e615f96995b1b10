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

// Eight bytes from `at` as one word, the first byte lowest, so that the lowest marked byte of a
// word is the first one in the text.
inline uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// The position of the first byte at or after `pos` that is below `limit` (at most 0x80) or at or
// above 0x80; the text's size when there is none.
inline std::size_t find_unplain_byte(std::string_view text, std::size_t pos, unsigned char limit) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t below = kOnes * limit;
  // A byte at or above 0x80 has its top bit set; subtracting `limit` from each byte sets the top
  // bit of a byte below it. A borrow runs only upwards from such a byte, so the lowest byte
  // marked is the first one sought.
  auto marks = [&](const char* at) {
    const uint64_t word = load_word(at);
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
    const uint64_t word = load_word(data + pos);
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
    const uint64_t word = load_word(data + pos);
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

// The position of the first "%", "+" or byte at or above 0x80 at or after `pos`; the text's size
// when there is none.
inline std::size_t find_escape_or_non_ascii(std::string_view text, std::size_t pos) {
  for (; pos < text.size(); ++pos) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b == '%' || b == '+' || b >= 0x80) return pos;
  }
  return text.size();
}

// The 64 bytes from `at`, one bit each (the first byte lowest), set for a byte below `limit` (at
// most 0x80) or at or above 0x80.
inline uint64_t unplain_mask64(const char* at, unsigned char limit) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t below = kOnes * limit;
  uint64_t mask = 0;
  for (int k = 0; k < 8; ++k) {
    const uint64_t word = load_word(at + 8 * k);
    // With every top bit set first, no byte borrows from the next: a top bit left clear marks a
    // low seven bits below `limit`.
    const uint64_t marks = (~((word | kHigh) - below) | word) & kHigh;
    // Each byte's mark gathered into one of the top eight bits (the products never overlap).
    mask |= (((marks >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
  }
  return mask;
}

}  // namespace byte_scan::portable

#if defined(__SSE2__)

namespace byte_scan::sse2 {

inline __m128i load16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
inline __m128i load8(const char* at) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
}
inline __m128i load4(const char* at) {
  int32_t word;
  std::memcpy(&word, at, 4);
  return _mm_cvtsi32_si128(word);
}
inline std::size_t lowest(unsigned mask) {
  return static_cast<std::size_t>(std::countr_zero(mask));
}

// The position of the first byte at or after `pos` that `marks` marks (it sets the top bit of
// each marked byte in a vector of 16), the text's size when there is none. The text must hold at
// least 4 bytes. Short texts and the end of a text are read in overlapping loads that stay inside
// the text: marks are exact per byte, so a byte looked at twice does no harm, and the bytes
// before `pos` are masked off.
template <class Marks>
[[gnu::always_inline]] inline std::size_t find_marked(std::string_view text, std::size_t pos,
                                                      Marks marks) {
  const char* data = text.data();
  const std::size_t n = text.size();
  auto mask = [&](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(marks(v))); };
  for (; pos + 16 <= n; pos += 16) {
    if (unsigned m = mask(load16(data + pos)); m != 0) return pos + lowest(m);
  }
  if (pos >= n) return n;
  const std::size_t rest = n - pos;  // 1 to 15 bytes
  if (n >= 16) {
    unsigned m = mask(load16(data + n - 16)) >> (16 - rest);
    return m != 0 ? pos + lowest(m) : n;
  }
  if (rest >= 8) {
    unsigned m = mask(_mm_unpacklo_epi64(load8(data + pos), load8(data + n - 8)));
    if ((m & 0xFF) != 0) return pos + lowest(m & 0xFF);
    return (m >> 8) != 0 ? n - 8 + lowest(m >> 8) : n;
  }
  if (n >= 8) {
    unsigned m = (mask(load8(data + n - 8)) & 0xFF) >> (8 - rest);
    return m != 0 ? pos + lowest(m) : n;
  }
  if (rest >= 4) {
    unsigned m = mask(_mm_unpacklo_epi32(load4(data + pos), load4(data + n - 4)));
    if ((m & 0xF) != 0) return pos + lowest(m & 0xF);
    return (m >> 4 & 0xF) != 0 ? n - 4 + lowest(m >> 4 & 0xF) : n;
  }
  unsigned m = (mask(load4(data + n - 4)) & 0xF) >> (4 - rest);
  return m != 0 ? pos + lowest(m) : n;
}

// A text of fewer than four bytes, byte by byte.
template <class Matters>
[[gnu::always_inline]] inline std::size_t find_in_tiny(std::string_view text, std::size_t pos,
                                                       Matters matters) {
  for (; pos < text.size(); ++pos) {
    if (matters(static_cast<unsigned char>(text[pos]))) return pos;
  }
  return text.size();
}

// Bytes at or above 0x80 are negative as signed bytes, so one signed "less than" marks both a
// byte below `limit` and a byte outside ASCII.
inline std::size_t find_unplain_byte(std::string_view text, std::size_t pos, unsigned char limit) {
  if (limit >= 0x80) return pos < text.size() ? pos : text.size();  // every byte is unplain
  if (text.size() < 4) {
    return find_in_tiny(text, pos, [&](unsigned char b) { return b < limit || b >= 0x80; });
  }
  const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
  const char* data = text.data();
  const std::size_t n = text.size();
  // A long run: four blocks at a time until one of them holds the byte.
  if (pos + 16 <= n && _mm_movemask_epi8(_mm_cmplt_epi8(load16(data + pos), bound)) == 0) {
    for (pos += 16; pos + 64 <= n; pos += 64) {
      __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(load16(data + pos), bound),
                                              _mm_cmplt_epi8(load16(data + pos + 16), bound)),
                                 _mm_or_si128(_mm_cmplt_epi8(load16(data + pos + 32), bound),
                                              _mm_cmplt_epi8(load16(data + pos + 48), bound)));
      if (_mm_movemask_epi8(any) != 0) break;
    }
  }
  return find_marked(text, pos, [&](__m128i v) { return _mm_cmplt_epi8(v, bound); });
}

inline uint64_t unplain_mask64(const char* at, unsigned char limit) {
  if (limit >= 0x80) return ~uint64_t{0};
  const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
  auto marks = [&](int k) {
    return uint64_t{
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(load16(at + 16 * k), bound)))};
  };
  return marks(0) | marks(1) << 16 | marks(2) << 32 | marks(3) << 48;
}

inline std::size_t skip_plain_blocks(std::string_view text, std::size_t pos, unsigned char limit) {
  if (limit >= 0x80) return pos;
  const char* data = text.data();
  if (limit == 0) {
    // Only bytes outside ASCII matter: their top bits, gathered over 64 bytes at a time.
    for (; pos + 64 <= text.size(); pos += 64) {
      __m128i any = _mm_or_si128(_mm_or_si128(load16(data + pos), load16(data + pos + 16)),
                                 _mm_or_si128(load16(data + pos + 32), load16(data + pos + 48)));
      if (_mm_movemask_epi8(any) != 0) break;
    }
  }
  const __m128i bound = _mm_set1_epi8(static_cast<char>(limit));
  for (; pos + 32 <= text.size(); pos += 32) {
    __m128i any = _mm_or_si128(_mm_cmplt_epi8(load16(data + pos), bound),
                               _mm_cmplt_epi8(load16(data + pos + 16), bound));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  return pos;
}

inline std::size_t find_digit_or_non_ascii(std::string_view text, std::size_t pos) {
  if (text.size() < 4) {
    return find_in_tiny(text, pos,
                        [](unsigned char b) { return (b >= '0' && b <= '9') || b >= 0x80; });
  }
  const __m128i below_zero = _mm_set1_epi8('0' - 1), above_nine = _mm_set1_epi8('9' + 1);
  return find_marked(text, pos, [&](__m128i v) {
    // The top bit of a byte outside ASCII is its own mark.
    return _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, below_zero), _mm_cmplt_epi8(v, above_nine)),
                        v);
  });
}

inline std::size_t find_byte(std::string_view text, std::size_t pos, char c) {
  if (text.size() < 4) {
    return find_in_tiny(text, pos,
                        [&](unsigned char b) { return b == static_cast<unsigned char>(c); });
  }
  const __m128i wanted = _mm_set1_epi8(c);
  return find_marked(text, pos, [&](__m128i v) { return _mm_cmpeq_epi8(v, wanted); });
}

inline std::size_t find_escape_or_non_ascii(std::string_view text, std::size_t pos) {
  if (text.size() < 4) {
    return find_in_tiny(text, pos,
                        [](unsigned char b) { return b == '%' || b == '+' || b >= 0x80; });
  }
  const __m128i percent = _mm_set1_epi8('%'), plus = _mm_set1_epi8('+');
  return find_marked(text, pos, [&](__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, plus)), v);
  });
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

// The fastest form this processor has of each scanner above. The byte sought is often within
// the first 16 (or 32): with SSE2 those are looked at here, inline, before the full scanner is
// called.
inline std::size_t find_unplain_byte(std::string_view text, std::size_t pos, unsigned char limit) {
#if defined(__SSE2__)
  if (pos + 16 <= text.size() && limit < 0x80) {
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(
        byte_scan::sse2::load16(text.data() + pos), _mm_set1_epi8(static_cast<char>(limit)))));
    if (mask != 0) return pos + byte_scan::sse2::lowest(mask);
    pos += 16;
  }
#endif
  return byte_scan::fastest::find_unplain_byte(text, pos, limit);
}
inline std::size_t skip_plain_blocks(std::string_view text, std::size_t pos, unsigned char limit) {
  return byte_scan::fastest::skip_plain_blocks(text, pos, limit);
}
inline std::size_t find_digit_or_non_ascii(std::string_view text, std::size_t pos) {
  return byte_scan::fastest::find_digit_or_non_ascii(text, pos);
}
inline std::size_t find_byte(std::string_view text, std::size_t pos, char c) {
#if defined(__SSE2__)
  // Two blocks: a log line's time field ("[13/Dec/2025:10:00:01 +0000]") ends in the second.
  for (int block = 0; block < 2 && pos + 16 <= text.size(); ++block) {
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(byte_scan::sse2::load16(text.data() + pos), _mm_set1_epi8(c))));
    if (mask != 0) return pos + byte_scan::sse2::lowest(mask);
    pos += 16;
  }
#endif
  return byte_scan::fastest::find_byte(text, pos, c);
}
inline std::size_t find_escape_or_non_ascii(std::string_view text, std::size_t pos) {
  return byte_scan::fastest::find_escape_or_non_ascii(text, pos);
}

// Calls `on_byte` with the position of each byte below `limit` (at most 0x80) or at or above 0x80,
// in order; `on_byte` gives back the position to go on from, past the one it was given. The text
// is looked at 64 bytes at a time, each block once, however many bytes it marks: cheaper than
// starting a `find_unplain_byte` after each one. `Mask` is the block marker (tests pick the form).
template <class OnByte,
          uint64_t (*Mask)(const char*, unsigned char) = byte_scan::fastest::unplain_mask64>
inline void for_each_unplain_byte(std::string_view text, unsigned char limit, OnByte on_byte) {
  const char* data = text.data();
  const std::size_t n = text.size();
  // The marked bytes of one block, `at` its first byte; where to go on from.
  auto visit = [&](std::size_t at, uint64_t mask) {
    std::size_t next = at + 64;
    while (mask != 0) {
      const std::size_t resume = on_byte(at + static_cast<std::size_t>(std::countr_zero(mask)));
      if (resume >= next) return resume;
      mask &= ~uint64_t{0} << (resume - at);
    }
    return next;
  };
  std::size_t at = 0;
  while (at + 64 <= n) {
    if (uint64_t mask = Mask(data + at, limit); mask != 0) {
      at = visit(at, mask);
    } else {
      at += 64;
    }
  }
  if (at < n) {  // the last few bytes, from a copy: no read past the text
    char tail[64];
    std::memset(tail, 0x7F, sizeof tail);
    std::memcpy(tail, data + at, n - at);
    visit(at, Mask(tail, limit) & ((uint64_t{1} << (n - at)) - 1));
  }
}

}  // namespace brevant
