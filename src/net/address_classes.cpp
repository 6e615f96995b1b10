/*
 * Turns IPv4 and IPv6 texts into bytes, prints bytes as canonical text and decides whether an
 * address is globally routable. Texts are tried as IPv4 first and as IPv6 only when that fails,
 * and an IPv4-mapped address is reduced to its IPv4 form while parsing, so both spellings are
 * judged alike. The public test compares the address with prefix tables that are parsed once, on
 * first use, from the text lists below. An exception wins over a special-purpose prefix, and an
 * address that no prefix covers is public.
 */
#include <algorithm>
#include <bitset>
#include <cstddef>

#include "base/fatal.h"
#include "net/net.h"

namespace brevant {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One piece of an IPv6 text between colons: one to four hexadecimal digits.
std::optional<uint16_t> parse_group(std::string_view piece) {
  // Four digits at most keep the value within 16 bits ("ffff" is 65535), so the cast at the end
  // loses nothing.
  if (piece.empty() || piece.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<uint16_t>(value);
}

// The groups seen on one side of the "::" gap.
struct GroupRun {
  std::array<uint16_t, 8> groups{};
  int count = 0;
};

// The four numbers of a dotted IPv4 text as one value, the first number in the highest byte.
// Inline, so that the value stays in a register: the scorer classifies dozens of addresses per
// program.
inline std::optional<uint32_t> ipv4_value(std::string_view text) {
  uint32_t out = 0;
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so the value cannot pass 999. A fourth digit is then met where a
    // dot or the end of the text must stand, and the text is refused.
    while (pos < text.size() && pos - start < 3 && is_digit(text[pos])) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t length = pos - start;
    // Refuses an empty number, a leading zero and values over 255: "0" passes, "01" and "256" do
    // not.
    if (length == 0 || (length > 1 && text[start] == '0') || value > 255) return std::nullopt;
    out = out << 8 | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// The reverse of `load_be` over four bytes: 0x0A000001 is written as 10, 0, 0, 1. The caller
// provides room for four bytes.
void store_ipv4(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::string_view without_zone(std::string_view text) {
  // Without a "%" `find` gives npos, and `substr` then keeps the whole text.
  return text.substr(0, text.find('%'));
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  auto value = ipv4_value(text);
  if (!value) return std::nullopt;
  std::array<uint8_t, 4> out{};
  store_ipv4(*value, out.data());
  return out;
}

// Collects the groups before the "::" in `head` and those after it in `tail`, then writes `head`
// from the front and `tail` against the end of the zeroed result. For "2001:db8::1" the head holds
// two groups, the tail one, and the five groups between stay zero.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  GroupRun head, tail;
  bool gap = false;
  std::size_t pos = 0;
  // A leading "::" is taken here because each turn of the loop expects a group first. A single
  // leading colon leaves an empty piece, which `parse_group` refuses.
  if (text.starts_with("::")) {
    gap = true;
    pos = 2;
  }
  bool done = gap && pos == text.size();  // "::" alone
  while (!done) {
    std::size_t colon = text.find(':', pos);
    std::string_view piece =
        text.substr(pos, colon == std::string_view::npos ? text.npos : colon - pos);
    GroupRun& run = gap ? tail : head;
    if (piece.find('.') != std::string_view::npos) {
      // A dotted IPv4 address may only stand in place of the last two groups.
      auto v4 = parse_ipv4(piece);
      // Room for two more groups is checked before they are stored, which keeps the writes inside
      // the eight places of the array. A colon after the dotted part means it is not last.
      if (!v4 || colon != std::string_view::npos || head.count + tail.count + 2 > 8)
        return std::nullopt;
      run.groups[static_cast<std::size_t>(run.count++)] =
          static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      run.groups[static_cast<std::size_t>(run.count++)] =
          static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      break;
    }
    auto group = parse_group(piece);
    if (!group || head.count + tail.count + 1 > 8) return std::nullopt;
    run.groups[static_cast<std::size_t>(run.count++)] = *group;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
    // `pos` is just past one colon, so another one here makes the "::" gap. A third colon leaves
    // an empty piece in the next turn and is refused there.
    if (pos < text.size() && text[pos] == ':') {
      if (gap) return std::nullopt;  // a second "::"
      gap = true;
      ++pos;
      done = pos == text.size();
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  int total = head.count + tail.count;
  // The gap must stand for at least one group, so at most seven may be written out beside it;
  // without a gap all eight are needed.
  if (gap ? total > 7 : total != 8) return std::nullopt;

  std::array<uint8_t, 16> out{};
  for (int i = 0; i < head.count; ++i) {
    out[static_cast<std::size_t>(2 * i)] =
        static_cast<uint8_t>(head.groups[static_cast<std::size_t>(i)] >> 8);
    out[static_cast<std::size_t>(2 * i + 1)] =
        static_cast<uint8_t>(head.groups[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < tail.count; ++i) {
    // Counts back from the end: a tail of one group goes to bytes 14 and 15.
    std::size_t at = static_cast<std::size_t>(2 * (8 - tail.count + i));
    out[at] = static_cast<uint8_t>(tail.groups[static_cast<std::size_t>(i)] >> 8);
    out[at + 1] = static_cast<uint8_t>(tail.groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::optional<IpAddress> parse_address(std::string_view text) {
  text = without_zone(text);
  IpAddress address;
  // The family is already ipv4 by default, and the twelve unused bytes stay zero, so comparing two
  // addresses with == is not disturbed by them.
  if (auto v4 = ipv4_value(text)) {
    store_ipv4(*v4, address.bytes.data());
    return address;
  }
  auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  const std::array<uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), v6->begin())) {
    std::copy(v6->begin() + 12, v6->end(), address.bytes.begin());
    return address;
  }
  address.family = AddressFamily::ipv6;
  address.bytes = *v6;
  return address;
}

std::string address_text(const IpAddress& address) {
  std::string out;
  if (address.family == AddressFamily::ipv4) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out.append(std::to_string(address.bytes[i]));
    }
    return out;
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = address.bytes[2 * i] << 8 | address.bytes[2 * i + 1];
  // The first longest run of two or more zero groups becomes "::".
  std::size_t best_start = 8, best_length = 1;
  // The loop header has no step because both paths move `i` on themselves.
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < 8 && groups[i] == 0) ++i;
    // The starting length of 1 leaves out single zero groups, and the strict comparison keeps the
    // first of equally long runs. With no such run `best_start` stays 8, which the printing loop
    // never reaches.
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      // Moves to the last group of the run; the loop's own step then leaves it. For
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so printing goes on at group 7.
      i += best_length - 1;
      continue;
    }
    // The group right after the run needs no colon, since the "::" already ends in one.
    if (i > 0 && i != best_start + best_length) out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xF;
      // Skips leading zeros but not the last digit, so a zero group prints as "0".
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(kHex[digit]);
    }
  }
  return out;
}

std::optional<std::string> normalize_ip_text(std::string_view text) {
  auto address = parse_address(text);
  if (!address) return std::nullopt;
  return address_text(*address);
}

namespace {

// A prefix as a 128-bit value and mask (an IPv4 one in the low 32 bits of `low`), so that a
// test is two masked comparisons.
struct Prefix {
  uint64_t high = 0, low = 0;
  uint64_t high_mask = 0, low_mask = 0;
};

// The first byte ends up highest. `count` may be at most 8, or the first bytes would be shifted
// out.
uint64_t load_be(const uint8_t* bytes, std::size_t count) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// "address/length"; a built-in entry that does not parse is a programming error.
Prefix parse_prefix(std::string_view entry, AddressFamily family) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) fatal("a fixed table entry");
  std::string_view address = entry.substr(0, slash), length_text = entry.substr(slash + 1);
  // At most three digits keep the length under 1000, so it cannot overflow before the range checks
  // below.
  if (length_text.empty() || length_text.size() > 3) fatal("a fixed table entry");
  std::size_t length = 0;
  for (char c : length_text) {
    if (!is_digit(c)) fatal("a fixed table entry");
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  Prefix prefix;
  if (family == AddressFamily::ipv4) {
    auto v4 = parse_ipv4(address);
    if (!v4 || length > 32) fatal("a fixed table entry");
    prefix.low = load_be(v4->data(), 4);
    // The shift runs in 64 bits and is cut back to 32: a length of 10 gives 0xFFC00000.
    prefix.low_mask = length == 0 ? 0 : (0xFFFFFFFFull << (32 - length)) & 0xFFFFFFFFull;
  } else {
    auto v6 = parse_ipv6(address);
    if (!v6 || length > 128) fatal("a fixed table entry");
    prefix.high = load_be(v6->data(), 8);
    prefix.low = load_be(v6->data() + 8, 8);
    std::size_t high_bits = std::min<std::size_t>(length, 64), low_bits = length - high_bits;
    // A length of 0 needs its own case, as shifting a 64-bit value by 64 is undefined. A /23 has
    // 23 bits here and none in the low half; a /128 fills both.
    prefix.high_mask = high_bits == 0 ? 0 : ~uint64_t{0} << (64 - high_bits);
    prefix.low_mask = low_bits == 0 ? 0 : ~uint64_t{0} << (64 - low_bits);
  }
  // `in_any` compares the masked address with the stored value as it is, so an entry with bits set
  // beyond its length could never match without this.
  prefix.high &= prefix.high_mask;
  prefix.low &= prefix.low_mask;
  return prefix;
}

// Special-purpose prefixes (IANA registries) that are not globally routable, and the public
// exceptions inside them.
constexpr std::string_view kIpv4NotPublic[] = {
    "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
};
constexpr std::string_view kIpv4Public[] = {"192.0.0.9/32", "192.0.0.10/32"};
constexpr std::string_view kIpv6NotPublic[] = {
    "::/128",    "::1/128",   "64:ff9b:1::/48", "100::/64", "2001::/23", "2001:db8::/32",
    "2002::/16", "3fff::/20", "5f00::/16",      "fc00::/7", "fe80::/10",
};
// These are all parts of 2001::/23, which the list above marks as not public.
constexpr std::string_view kIpv6Public[] = {
    "2001:1::1/128",   "2001:1::2/128", "2001:3::/32",
    "2001:4:112::/48", "2001:20::/28",  "2001:30::/28",
};

struct AddressTables {
  std::vector<Prefix> v4_not_public, v4_public, v6_not_public, v6_public;
  // The first bytes that some IPv4 prefix of `v4_not_public` covers: an address starting with
  // any other byte is public without looking at the prefixes.
  std::bitset<256> v4_special_first_bytes;
};

std::vector<Prefix> parse_prefixes(std::span<const std::string_view> entries,
                                   AddressFamily family) {
  std::vector<Prefix> out;
  out.reserve(entries.size());
  for (std::string_view entry : entries) out.push_back(parse_prefix(entry, family));
  return out;
}

AddressTables make_address_tables() {
  // The lists are filled in the order the members are declared. They share one type, so swapping
  // members in the struct would mix them up without a compile error.
  AddressTables tables{parse_prefixes(kIpv4NotPublic, AddressFamily::ipv4),
                       parse_prefixes(kIpv4Public, AddressFamily::ipv4),
                       parse_prefixes(kIpv6NotPublic, AddressFamily::ipv6),
                       parse_prefixes(kIpv6Public, AddressFamily::ipv6),
                       {}};
  for (const Prefix& p : tables.v4_not_public) {
    uint64_t first = p.low >> 24, last = (p.low | (~p.low_mask & 0xFFFFFFFF)) >> 24;
    for (uint64_t byte = first; byte <= last; ++byte) tables.v4_special_first_bytes.set(byte);
  }
  return tables;
}

const AddressTables& address_tables() {
  // Built on the first call, which the language makes safe across threads, and never deleted, so
  // the tables stay usable while the program shuts down.
  static const AddressTables* tables = new AddressTables(make_address_tables());
  return *tables;
}

// IPv4 callers pass 0 for `high`; the high value and mask of an IPv4 prefix are 0 too, so only the
// low half decides.
bool in_any(uint64_t high, uint64_t low, const std::vector<Prefix>& prefixes) {
  for (const Prefix& p : prefixes) {
    if ((high & p.high_mask) == p.high && (low & p.low_mask) == p.low) return true;
  }
  return false;
}

bool is_public_ipv4(uint32_t value) {
  const AddressTables& tables = address_tables();
  if (!tables.v4_special_first_bytes.test(value >> 24)) return true;
  return in_any(0, value, tables.v4_public) || !in_any(0, value, tables.v4_not_public);
}

}  // namespace

bool is_public_address(const IpAddress& address) {
  if (address.family == AddressFamily::ipv4) {
    return is_public_ipv4(static_cast<uint32_t>(load_be(address.bytes.data(), 4)));
  }
  const AddressTables& tables = address_tables();
  uint64_t high = load_be(address.bytes.data(), 8), low = load_be(address.bytes.data() + 8, 8);
  return in_any(high, low, tables.v6_public) || !in_any(high, low, tables.v6_not_public);
}

bool is_public_address(std::string_view text) {
  // Plain IPv4 texts, by far the most common, are judged without building an IpAddress; texts
  // with a zone and IPv6 texts take the full parse.
  if (auto v4 = ipv4_value(text)) return is_public_ipv4(*v4);
  auto address = parse_address(text);
  return address && is_public_address(*address);
}

}  // namespace brevant
