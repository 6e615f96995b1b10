/*
 * Turns the head of a file into searchable text when its encoding is not known for sure.
 * read_text_file_checked reads the bytes and picks the readings, and each reading passes through
 * append_filtered. read_text_file flattens a failure to the empty text, so a caller that must tell
 * an unreadable file from an empty one needs the checked form.
 */
#include "base/unicode.h"
#include "platform/platform.h"
#include "startup_win/held_reads.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

// Only the head of a file is searched, so a huge file costs no more than this.
constexpr std::size_t kHeadBytes = 262144;

// Keeps the line feed and everything from U+0020 on but U+007F to U+009F.
bool kept(char32_t c) {
  return c == U'\n' || (c >= 0x20 && (c < 0x7F || c > 0x9F));
}

void append_filtered(std::string& out, std::string_view valid_utf8) {
  std::size_t pos = 0;
  while (pos < valid_utf8.size()) {
    std::size_t start = pos;
    char32_t c = next_char(valid_utf8, pos);
    if (kept(c)) out.append(valid_utf8.substr(start, pos - start));
  }
}

std::string utf16_reading(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first; an odd last byte is dropped. The casts prevent sign extension: E9 00 must
    // give 0x00E9, not 0xFFE9.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string filtered;
  append_filtered(filtered, utf16_to_utf8(units));
  return filtered;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  return read_text_file_checked(path).value_or(std::string());
}

Result<std::string> read_text_file_checked(const std::string& path) {
  auto bytes = read_head_or_wait(path, kHeadBytes);
  if (!bytes) return fail(path + ": " + bytes.error());
  std::string_view head(*bytes);
  if (head.size() > kHeadBytes) head = head.substr(0, kHeadBytes);
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
      static_cast<unsigned char>(head[1]) == 0xFE) {
    return utf16_reading(head.substr(2));
  }
  // Without a mark either encoding is possible, so both readings are kept: 41 00 42 00 gives "AB"
  // in the second.
  std::string text;
  append_filtered(text, decode_lossy(head));
  text.push_back('\n');
  text += utf16_reading(head);
  return text;
}

}  // namespace brevant
