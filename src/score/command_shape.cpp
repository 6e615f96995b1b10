#include "base/random_hex.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "score/score.h"

namespace brevant {

constinit const FixedPattern HEX_OR_NUMBER(R"re([0-9a-fA-F]{8,}|\d+)re");

std::string command_shape(std::string_view command_line) {
  // Machine texts are not always valid UTF-8; read them the one lossy way.
  std::string decoded;
  if (!is_valid_utf8(command_line)) {
    decoded = decode_lossy(command_line);
    command_line = decoded;
  }
  // The words joined by one blank, at most 400 characters.
  constexpr std::size_t kMaxChars = 400;
  std::string joined;
  std::size_t chars = 0, pos = 0;
  bool pending_blank = false;
  while (pos < command_line.size() && chars < kMaxChars) {
    char32_t c = next_char(command_line, pos);
    if (is_white_space(c)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) {
      joined.push_back(' ');
      pending_blank = false;
      if (++chars == kMaxChars) break;
    }
    append_utf8(joined, c);
    ++chars;
  }
  std::string reduced = HEX_OR_NUMBER.replace_all(joined, "0");
  auto digest = sha256(reduced);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

}  // namespace brevant
