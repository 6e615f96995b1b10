// The text operations on a request's target: percent decoding, cutting to a number of
// characters, and the script-ending test.
#include <algorithm>
#include <cstdint>
#include <cstring>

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

// True when the text is ASCII without "%" or "+": nothing to decode, already valid text.
bool is_plain(std::string_view text) {
  return find_escape_or_non_ascii(text, 0) == text.size();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes of the text with its percent escapes decoded and "+" made a blank, into `bytes`.
void percent_bytes(std::string_view text, std::string& bytes) {
  bytes.clear();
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
}

// `percent_decode` into `out`, which must not hold the text.
void percent_decode_into(std::string_view text, std::string& out) {
  if (has_escape(text)) {
    percent_bytes(text, out);
  } else {
    out.assign(text);
  }
  if (!is_valid_text(out)) out = decode_lossy(out);
}

}  // namespace

bool is_valid_text(std::string_view bytes) {
  // ASCII, the common case, is valid: checking starts at the first byte outside it.
  return is_valid_utf8(bytes.substr(find_unplain_byte(bytes, skip_plain_blocks(bytes, 0, 0), 0)));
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
  std::string out;
  percent_decode_into(text, out);
  return out;
}

std::string_view cut_text(std::string_view text) {
  return first_chars(text, 200);
}

std::string_view decode_target(std::string_view target, std::string& buffer) {
  if (is_plain(target)) {
    // Both decodings give the target itself (so does a valid target outside ASCII without
    // escapes, which takes the longer way).
    return first_chars(target, kTargetChars);
  }
  percent_decode_into(target, buffer);
  if (has_escape(buffer)) {
    std::string once = buffer;
    percent_decode_into(once, buffer);
  }
  buffer.resize(first_chars(buffer, kTargetChars).size());
  return buffer;
}

std::string decoded_target(std::string_view target) {
  std::string buffer;
  return std::string(decode_target(target, buffer));
}

std::string_view target_path(std::string_view decoded) {
  return decoded.substr(0, find_byte(decoded, 0, '?'));
}

bool has_script_extension(std::string_view path) {
  // Lower-casing maps only A-Z to the ASCII letters of the endings and never shortens a
  // character, so when the last six characters (the longest ending) are ASCII, the tail of the
  // lower-cased path is their ASCII lower case; anything else takes the full lower-casing.
  auto script_ending = [](std::string_view lowered) {
    return std::any_of(SCRIPT_EXTENSIONS.begin(), SCRIPT_EXTENSIONS.end(),
                       [&](std::string_view ending) { return lowered.ends_with(ending); });
  };
  constexpr std::size_t kLongest = 6;
  static_assert(std::ranges::all_of(SCRIPT_EXTENSIONS,
                                    [](std::string_view e) { return e.size() <= kLongest; }));
  std::string_view tail = path.substr(path.size() - std::min(path.size(), kLongest));
  if (!is_ascii(tail)) return script_ending(to_lower(path));
  char lowered[kLongest];
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return script_ending(std::string_view(lowered, tail.size()));
}

}  // namespace brevant
