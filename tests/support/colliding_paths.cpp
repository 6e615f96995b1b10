#include "support/colliding_paths.h"

#include <cstring>
#include <random>

namespace brevant::testing {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::size_t kShift = 29;

uint64_t load8(std::string_view text, std::size_t at) {
  uint64_t word = 0;
  std::memcpy(&word, text.data() + at, 8);
  return word;
}

uint64_t mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> kShift);
}

// The state before the first word of a 16-byte text.
uint64_t start_of_16() {
  return 0xA0761D6478BD642Full ^ (16 * 0xE7037ED1A0B428DBull);
}

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the good bits each step).
uint64_t inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// The value y ^ (y >> kShift) is x for this y.
uint64_t unshift(uint64_t x) {
  uint64_t y = x;
  for (std::size_t bits = kShift; bits < 64; bits += kShift) y = x ^ (y >> kShift);
  return y;
}

// The word that takes the state `h` to `target` in one mix.
uint64_t word_to(uint64_t h, uint64_t target) {
  return h ^ (unshift(target) * inverse(kMultiplier));
}

bool fits(uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    unsigned char b = static_cast<unsigned char>(word >> (8 * i));
    if (b >= 0x80 || b == '%' || b == '+' || b == '?') return false;
  }
  return true;
}

// "/" and seven letters or digits that count up with `n`.
std::string first_half(uint64_t n) {
  static constexpr char kSymbols[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string half = "/";
  for (int i = 0; i < 7; ++i, n /= 62) half.push_back(kSymbols[n % 62]);
  return half;
}

ChosenPath chosen(const std::string& first, uint64_t second) {
  ChosenPath out{first, first};
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) {
    unsigned char b = static_cast<unsigned char>(second >> (8 * i));
    out.path.push_back(static_cast<char>(b));
    out.target += {'%', kHex[b >> 4], kHex[b & 15]};
  }
  return out;
}

}  // namespace

uint64_t unkeyed_text_hash(std::string_view text) {
  const std::size_t n = text.size();
  auto load = [&](std::size_t at, std::size_t bytes) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, bytes);
    return word;
  };
  uint64_t h = 0xA0761D6478BD642Full ^ (n * 0xE7037ED1A0B428DBull);
  std::size_t pos = 0;
  for (; pos + 8 <= n; pos += 8) h = mix(h, load(pos, 8));
  if (pos < n) {
    if (n >= 8) {
      h = mix(h, load(n - 8, 8));
    } else if (n >= 4) {
      h = mix(h, load(0, 4) | (load(n - 4, 4) << 32));
    } else {
      h = mix(h, load(0, 1) | (load(n / 2, 1) << 8) | (load(n - 1, 1) << 16));
    }
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

std::vector<ChosenPath> colliding_paths(std::size_t count) {
  constexpr uint64_t kTarget = 0x0123456789ABCDEFull;  // any state will do
  std::vector<ChosenPath> out;
  for (uint64_t n = 0; out.size() < count; ++n) {
    std::string first = first_half(n);
    uint64_t second = word_to(mix(start_of_16(), load8(first, 0)), kTarget);
    if (fits(second)) out.push_back(chosen(first, second));
  }
  return out;
}

std::vector<ChosenPath> random_paths(std::size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<ChosenPath> out;
  for (uint64_t n = 0; out.size() < count; ++n) {
    uint64_t second = random() & 0x7F7F7F7F7F7F7F7Full;
    if (fits(second)) out.push_back(chosen(first_half(n), second));
  }
  return out;
}

}  // namespace brevant::testing
