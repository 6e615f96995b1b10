/*
 * Works from left to right, cutting finished text off the front of the view, so inserted digits
 * are never scanned again.
 */
#include "score/score.h"

namespace brevant {

std::string fill_number_placeholders(std::string_view message, std::span<const int64_t> numbers) {
  std::string out;
  out.reserve(message.size() + 8 * numbers.size());
  std::size_t next = 0;
  for (;;) {
    std::size_t at = message.find("%d");
    if (at == std::string_view::npos) break;
    out.append(message.substr(0, at));
    // "%d of %d" with only 3 gives "3 of ".
    if (next < numbers.size()) out.append(std::to_string(numbers[next++]));
    message.remove_prefix(at + 2);
  }
  out.append(message);
  return out;
}

}  // namespace brevant
