/*
 * Draws bytes from the platform's random source and spells them as lower-case hexadecimal:
 * `random_hex` fills a buffer through `fill_random`, which returns only when it is full, and
 * passes it to `to_hex`.
 */
#include "base/random_hex.h"

#include <vector>

#include "base/fatal.h"
#include "platform/platform.h"

namespace brevant {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned on purpose: a negative `char` would shift to a negative index into `kDigits`. The
  // byte 0x3A gives 3 and 10, hence "3a".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void fill_random(unsigned char* buffer, std::size_t n) {
  // One retry stands in for the older system random function the Windows build falls back to.
  Status filled = platform::random().fill(buffer, n);
  if (!filled) filled = platform::random().fill(buffer, n);
  if (!filled) fatal("the operating system's random source: " + filled.error());
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> buffer(n);
  fill_random(buffer.data(), n);
  return to_hex(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
}

}  // namespace brevant
