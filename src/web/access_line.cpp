#include "web/access_line.h"

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "web/byte_scan.h"

namespace brevant {
namespace {

// Whether the character at `pos` has the White_Space property (the pattern's \s; \S is every
// other character); `len` gets its length in bytes.
[[gnu::always_inline]] inline bool space_at(std::string_view text, std::size_t pos,
                                            std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  std::size_t next = pos;
  char32_t c = next_char(text, next);
  len = next - pos;
  return is_white_space(c);
}

// The end of the run of non-space characters that starts at `pos`.
[[gnu::always_inline]] inline std::size_t end_of_run(std::string_view text, std::size_t pos) {
  std::size_t len = 0;
  while (pos < text.size()) {
    pos = find_unplain_byte(text, pos, 0x21);  // printable ASCII is never white space
    if (pos >= text.size() || text[pos] == ' ' || space_at(text, pos, len)) break;
    pos += len;
  }
  return pos;
}

// Three decimal digits (the pattern's \d: any Unicode decimal digit) at `pos`; their bytes.
[[gnu::always_inline]] inline std::optional<std::string_view> three_digits(std::string_view text,
                                                                           std::size_t pos) {
  // Three ASCII digits, the status of nearly every line, in one step.
  auto ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (pos + 3 <= text.size() && ascii_digit(text[pos]) && ascii_digit(text[pos + 1]) &&
      ascii_digit(text[pos + 2])) {
    return std::string_view(text.data() + pos, 3);
  }
  std::size_t start = pos;
  for (int i = 0; i < 3; ++i) {
    if (pos >= text.size()) return std::nullopt;
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b < '0' || b > '9') return std::nullopt;
      ++pos;
      continue;
    }
    char32_t c = next_char(text, pos);
    if (!u_isdigit(static_cast<UChar32>(c))) return std::nullopt;
  }
  return std::string_view(text.data() + start, pos - start);
}

// The status group when the quote at `quote` closes the request part: a blank, then three digits.
[[gnu::always_inline]] inline std::optional<std::string_view> status_after(std::string_view text,
                                                                           std::size_t quote) {
  if (quote + 1 >= text.size() || text[quote + 1] != ' ') return std::nullopt;
  return three_digits(text, quote + 2);
}

// A run of non-space characters of at least one character followed by a blank; the index of
// the blank.
[[gnu::always_inline]] inline std::optional<std::size_t> field(std::string_view text,
                                                               std::size_t pos) {
  // One printable character, as "-" for a value not known, is the common field.
  if (pos + 1 < text.size() && text[pos + 1] == ' ' && text[pos] > ' ' && text[pos] < 0x7F) {
    return pos + 1;
  }
  std::size_t end = end_of_run(text, pos);
  if (end == pos || end >= text.size() || text[end] != ' ') return std::nullopt;
  return end;
}

}  // namespace

std::optional<AccessLineGroups> scan_access_line(std::string_view text) {
  // ^(\S+) \S+ \S+ : three fields, each the whole run of non-space characters.
  auto client_end = field(text, 0);
  if (!client_end) return std::nullopt;
  auto ident_end = field(text, *client_end + 1);
  if (!ident_end) return std::nullopt;
  auto user_end = field(text, *ident_end + 1);
  if (!user_end) return std::nullopt;

  // \[[^\]]*\]  then a blank: the time runs to the first "]".
  std::size_t pos = *user_end + 1;
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  std::size_t close = find_byte(text, pos + 1, ']');
  if (close >= text.size() || close + 1 >= text.size() || text[close + 1] != ' ') {
    return std::nullopt;
  }

  // "([A-Z]+)  then a blank.
  pos = close + 2;
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::size_t method_start = ++pos;
  if (pos + 4 <= text.size() && text[pos] == 'G' && text[pos + 1] == 'E' && text[pos + 2] == 'T' &&
      text[pos + 3] == ' ') {
    pos += 3;  // the common method, without a loop
  } else {
    while (pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z') ++pos;
  }
  if (pos == method_start || pos >= text.size() || text[pos] != ' ') return std::nullopt;
  std::string_view method(text.data() + method_start, pos - method_start);

  // (\S+)[^"]*" (\d{3}): the target is the longest non-space prefix after which the first
  // quote is followed by a blank and three digits. Only two prefixes can qualify: the whole
  // run (closed by the first quote at or after its end), or the run without its last
  // character when that is a quote directly followed by the blank (any earlier quote in the
  // run is followed by a non-space character).
  std::size_t target_start = pos + 1;
  std::size_t run_end = end_of_run(text, target_start);
  if (run_end == target_start) return std::nullopt;
  std::string_view target, status;
  std::size_t quote = find_byte(text, run_end, '"');
  std::optional<std::string_view> digits;
  if (quote < text.size() && (digits = status_after(text, quote))) {
    target = std::string_view(text.data() + target_start, run_end - target_start);
  } else if (run_end - 1 > target_start && text[run_end - 1] == '"' &&
             (digits = status_after(text, run_end - 1))) {
    target = std::string_view(text.data() + target_start, run_end - 1 - target_start);
  } else {
    return std::nullopt;
  }
  return AccessLineGroups{std::string_view(text.data(), *client_end), method, target, *digits};
}

}  // namespace brevant
