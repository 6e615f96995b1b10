/*
 * Measures, lower-cases, trims and splits UTF-8 text, with character properties and full case
 * mapping from ICU and decoding from the platform's functions. Trimming and splitting walk the
 * text with `next_char`, which moves a position past one character. They return views into the
 * caller's bytes, so those bytes must outlive the result.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace brevant {

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and add nothing: "é" is C3 A9, and only C3 counts.
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

std::string utf16_to_utf8(std::u16string_view units) {
  return platform::utf16_to_utf8(units);
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char b : text) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  // A single byte of 0x80 or more sends the whole text through ICU, where its length in bytes may
  // change.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string valid = decode_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    // The character must end exactly at `end`. In "a", space, stray 0x80, the step back lands on
    // the space, which ends one byte early, so trimming stops and the stray byte stays.
    if (!is_white_space(next_char(text, pos)) || pos != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> white_space_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      // `start` is npos while no field is open, so a second white space in a row adds no empty
      // field.
      if (start != std::string_view::npos) fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace brevant
