// The text operations on a request's target: percent decoding, cutting to a number of
// characters, and the script-ending test.
#include <algorithm>

#include "base/unicode.h"
#include "web/byte_scan.h"
#include "web/web.h"
#include "web/web_text.h"

namespace brevant {
namespace {

constexpr std::size_t kTargetChars = 2000;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_escape(std::string_view text) {
  for (char c : text) {
    if (c == '%' || c == '+') return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_valid_text(std::string_view bytes) {
  // ASCII, the common case, is valid: checking starts at the first byte outside it.
  return is_valid_utf8(bytes.substr(find_unplain_byte(bytes, 0, 0)));
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;  // never more characters than bytes
  // An ASCII prefix has as many characters as bytes.
  std::size_t start = find_unplain_byte(text.substr(0, n), 0, 0);
  std::size_t chars = start;
  for (std::size_t i = start; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string percent_decode(std::string_view text) {
  if (!has_escape(text)) return decode_lossy(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  return decode_lossy(bytes);
}

std::string_view cut_text(std::string_view text) {
  return first_chars(text, 200);
}

std::string_view decode_target(std::string_view target, std::string& buffer) {
  if (!has_escape(target) && is_valid_text(target)) {
    // Nothing to decode, already valid text: both decodings give the target itself.
    return first_chars(target, kTargetChars);
  }
  std::string once = percent_decode(target);
  if (!has_escape(once)) {
    buffer.assign(first_chars(once, kTargetChars));
  } else {
    std::string twice = percent_decode(once);
    buffer.assign(first_chars(twice, kTargetChars));
  }
  return buffer;
}

std::string decoded_target(std::string_view target) {
  std::string buffer;
  return std::string(decode_target(target, buffer));
}

std::string_view target_path(std::string_view decoded) {
  return decoded.substr(0, decoded.find('?'));
}

bool has_script_extension(std::string_view path) {
  // Lower-casing maps only A-Z to the ASCII letters of the endings and never shortens a
  // character, so when the last six characters (the longest ending) are ASCII, the tail of the
  // lower-cased path is their ASCII lower case; anything else takes the full lower-casing.
  std::string_view tail = path.substr(path.size() - std::min<std::size_t>(path.size(), 6));
  std::string lowered;
  if (is_ascii(tail)) {
    lowered.assign(tail);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    lowered = to_lower(path);
  }
  return std::any_of(SCRIPT_EXTENSIONS.begin(), SCRIPT_EXTENSIONS.end(),
                     [&](std::string_view ending) { return lowered.ends_with(ending); });
}

}  // namespace brevant
