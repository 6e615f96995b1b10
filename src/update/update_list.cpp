/*
 * Reads an update list into its version and entries, and decodes version numbers and hexadecimal
 * text. The first line must carry the version and each later line that is not blank must be an
 * entry. One bad line refuses the whole list, so a caller never gets part of one.
 */
#include <charconv>

#include "base/unicode.h"
#include "update/update.h"

namespace brevant {
namespace {

std::unexpected<std::string> not_understood() {
  return fail(std::string(kListNotUnderstood));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// One entry line: 64 hexadecimal digits, two blanks, a name without path separators.
std::optional<UpdateEntry> parse_entry(std::string_view line) {
  // The first pair of blanks must start at index 64, so a hash of 63 or 65 digits fails here. This
  // also keeps substr(66) below in range.
  if (line.find("  ") != 64) return std::nullopt;
  std::string_view hash = line.substr(0, 64);
  for (char c : hash) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  std::string_view name = line.substr(66);
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return UpdateEntry{lowered_ascii(hash), std::string(name)};
}

}  // namespace

std::optional<uint64_t> parse_version_part(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped first: "+7" reads as 7, while "+" and "++7"
  // are refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one above the largest value and is
  // refused, not wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  std::vector<uint64_t> parts;
  while (true) {
    std::size_t dot = text.find('.');
    std::optional<uint64_t> part = parse_version_part(text.substr(0, dot));
    // Four parts may be stored and a fifth is refused. "1.2.0" gives 1, 2, 0; "1." and "1..2" fail
    // on their empty part.
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<unsigned char> next_hex_byte(char high, char low) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int h = value(high);
  int l = value(low);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<unsigned char>(h * 16 + l);
}

std::optional<std::string> decode_hex(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::optional<unsigned char> byte = next_hex_byte(text[i], text[i + 1]);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

Result<UpdateList> parse_update_list(std::string_view text) {
  UpdateList list;
  bool first = true;
  // The test of first lets an empty text enter once, so that it fails on the missing version line
  // instead of returning an empty list.
  while (!text.empty() || first) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      if (!line.starts_with("brevant ")) return not_understood();
      std::string_view version = trim_white_space(line.substr(8));
      // fetch_update_list dereferences parse_version of this text unchecked, which holds only
      // because a bad version is refused here.
      if (!parse_version(version)) return not_understood();
      list.version_text = std::string(version);
      continue;
    }
    if (trim_white_space(line).empty()) continue;
    std::optional<UpdateEntry> entry = parse_entry(line);
    if (!entry) return not_understood();
    list.entries.push_back(std::move(*entry));
  }
  return list;
}

}  // namespace brevant
