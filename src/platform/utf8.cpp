/*
 * Turns bytes into code points and back, with one strict validity check behind both decoding and
 * validation. A sequence that passes the check is unpacked by its length; one that fails is
 * measured a second time to find how many bytes a single U+FFFD stands for. Lossy decoding tests
 * the whole input first and re-encodes character by character only when something in it is broken.
 */
#include "platform/utf8.h"

namespace brevant::platform {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Read before any length check, so `pos` must lie inside the text; the loops below keep to that.
  unsigned char b0 = byte(pos);
  std::size_t left = bytes.size() - pos;
  auto cont = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out as leads because they could only spell values below 0x80, which fit in
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length test comes first so that `cont` never reads past the end.
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char b1 = byte(pos + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char b1 = byte(pos + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence that is replaced by one U+FFFD,
// following the W3C/WHATWG practice: the lead byte plus the continuation bytes that could
// still have completed a sequence.
std::size_t invalid_prefix_length(std::string_view bytes, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = byte(pos);
  std::size_t need = 0;
  // Range allowed for the next byte; some leads narrow it for the second byte only, matching the
  // overlong, surrogate and upper-limit tests above.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    need = 1;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need && pos + len < bytes.size(); ++i) {
    unsigned char b = byte(pos + len);
    if (b < lo || b > hi) break;
    // From the third byte on, any continuation byte will do. E2 82 41 gives length 2 and leaves
    // the 41 to be decoded as "A", while ED A0 gives 1, since A0 is above 9F.
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return len;
}

}  // namespace

char32_t next_char(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t len = valid_sequence_length(text, pos);
  if (len == 0) {
    pos += invalid_prefix_length(text, pos);
    return kReplacementCharacter;
  }
  char32_t c = 0;
  switch (len) {
    case 1:
      c = byte(pos);
      break;
    case 2:
      // Drops the marker bits and joins the payloads: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      c = ((byte(pos) & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
      break;
    case 3:
      c = ((byte(pos) & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
      break;
    default:
      c = ((byte(pos) & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
          ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
  }
  pos += len;
  return c;
}

// Picks the shortest form by range and does not check `c`, so callers must rule out surrogates and
// values above 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = valid_sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: U+FFFD takes three bytes and may replace a single one, so the result can
  // outgrow it.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_char(bytes, pos));
  return out;
}

}  // namespace brevant::platform
