// The hash of the web watch's maps of texts (client addresses, paths, record numbers, and the
// memo of targets): keyed with words drawn from the random source when the web watch starts, so
// that no one who writes into the logs can choose texts that share a hash and turn every lookup
// into a walk along one chain. Looked up for nearly every log line, so it stays short: a text of
// up to 16 bytes is two multiplications, a longer one one more per 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brevant {

class TextHash {
 public:
  using is_transparent = void;  // a view of a text finds the text without a copy of it
  using Key = std::array<uint64_t, 4>;

  explicit TextHash(const Key& key) : key_(key) {}

  // A key of 32 bytes from the random source. A failed random source is fatal.
  static TextHash drawn();

  std::size_t operator()(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    uint64_t seed = key_[0];
    uint64_t a = 0, b = 0;
    if (n == 0) return static_cast<std::size_t>(mix(seed, key_[3]));
    if (n < 4) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[n / 2]} << 8) | p[n - 1];
    } else if (n <= 8) {
      a = load4(p);
      b = load4(p + n - 4);
    } else if (n <= 16) {
      a = load8(p);
      b = load8(p + n - 8);
    } else {
      std::size_t left = n;
      for (; left > 16; left -= 16, p += 16) seed = mix(load8(p) ^ key_[1], load8(p + 8) ^ seed);
      a = load8(p + left - 16);
      b = load8(p + left - 8);
    }
    return static_cast<std::size_t>(mix(key_[2] ^ n, mix(a ^ key_[1], b ^ seed)));
  }

 private:
  // The two halves of the 128-bit product folded into one word.
  static uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }
  static uint64_t load4(const unsigned char* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
  }
  static uint64_t load8(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }

  Key key_;
};

// Equality of the same maps' texts. Most are short (an address, a path, a record number): those
// of up to 32 bytes are compared in a few word loads inline, where a call to the library's
// comparison would cost more than the comparing.
struct TextEqual {
  using is_transparent = void;

  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8 && n <= 16) return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
    if (n > 16 && n <= 32) {
      return load8(p) == load8(q) && load8(p + 8) == load8(q + 8) &&
             load8(p + n - 16) == load8(q + n - 16) && load8(p + n - 8) == load8(q + n - 8);
    }
    if (n >= 4 && n < 8) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
    return n == 0 || std::memcmp(p, q, n) == 0;
  }

 private:
  static uint64_t load4(const char* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
  }
  static uint64_t load8(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }
};

}  // namespace brevant
