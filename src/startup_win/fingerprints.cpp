/*
 * Makes the compact texts by which a startup entry's content or file is compared: a shortened
 * SHA-256, or a file's time and size.
 */
#include <algorithm>

#include "base/sha256.h"
#include "platform/filetime.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

std::string decimal(unsigned __int128 number) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  } while (number != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string short_hash(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = sha256(text);
  std::string out;
  // Eight digest bytes give 16 hex digits.
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::optional<std::string> modification_stamp(int64_t modified, uint64_t size) {
  if (modified < platform::kUnixEpochFiletime) return std::nullopt;
  // Ticks of 100 ns become nanoseconds, which can overflow 64 bits, hence the wide type. A file of
  // 20 bytes, 5 ticks past the epoch, gives "500:20".
  auto units = static_cast<unsigned __int128>(modified - platform::kUnixEpochFiletime);
  return decimal(units * 100) + ":" + decimal(size);
}

}  // namespace brevant
