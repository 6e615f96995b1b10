/*
 * Decodes the raw bytes of an owner-pid TCP table into rows and writes their addresses as text.
 * append_tcp_rows works out how many whole rows the bytes hold and passes each row's offset to the
 * reader for its family. The small readers index without a bounds check, so that row count is what
 * keeps their reads inside the table.
 */
#include <algorithm>

#include "net/net.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kIpv4RowBytes = 24;
// Two groups of address (16), scope id (4) and port (4), then state and process id: 2 * 24 + 8 =
// 56.
constexpr std::size_t kIpv6RowBytes = 56;

uint8_t byte_at(std::string_view table, std::size_t offset) {
  // Where char is signed, a byte of 0x80 or more would otherwise widen to a negative number and
  // spoil the shifts.
  return static_cast<uint8_t>(table[offset]);
}

// A little-endian 32-bit word.
uint32_t word_at(std::string_view table, std::size_t offset) {
  return static_cast<uint32_t>(byte_at(table, offset)) |
         static_cast<uint32_t>(byte_at(table, offset + 1)) << 8 |
         static_cast<uint32_t>(byte_at(table, offset + 2)) << 16 |
         static_cast<uint32_t>(byte_at(table, offset + 3)) << 24;
}

// A port field: the port in network order in its first two bytes.
uint16_t port_at(std::string_view table, std::size_t offset) {
  // Bytes 0x01 0xBB give 256 + 187 = 443.
  return static_cast<uint16_t>(byte_at(table, offset) << 8 | byte_at(table, offset + 1));
}

std::string ipv6_at(std::string_view table, std::size_t offset) {
  std::array<uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byte_at(table, offset + i);
  return ipv6_text(bytes);
}

TcpRow ipv4_row(std::string_view table, std::size_t at) {
  TcpRow row;
  row.state = word_at(table, at);
  row.local = ipv4_text(table, at + 4);
  row.local_port = port_at(table, at + 8);
  row.remote = ipv4_text(table, at + 12);
  row.remote_port = port_at(table, at + 16);
  row.pid = word_at(table, at + 20);
  return row;
}

TcpRow ipv6_row(std::string_view table, std::size_t at) {
  TcpRow row;
  row.local = ipv6_at(table, at);
  row.local_port = port_at(table, at + 20);
  row.remote = ipv6_at(table, at + 24);
  row.remote_port = port_at(table, at + 44);
  // The state follows the addresses here, while an IPv4 row begins with it.
  row.state = word_at(table, at + 48);
  row.pid = word_at(table, at + 52);
  return row;
}

}  // namespace

std::string ipv4_text(std::string_view table, std::size_t offset) {
  IpAddress address;
  for (std::size_t i = 0; i < 4; ++i) address.bytes[i] = byte_at(table, offset + i);
  return address_text(address);
}

std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    IpAddress v4;
    std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
    return "::ffff:" + address_text(v4);
  }
  return address_text(IpAddress{AddressFamily::ipv6, bytes});
}

void append_tcp_rows(std::string_view table, platform::AddressFamily family,
                     std::vector<TcpRow>& rows) {
  // Without this, the count would be read past the end and the subtraction below would wrap
  // around.
  if (table.size() < kCountBytes) return;
  bool v4 = family == platform::AddressFamily::ipv4;
  std::size_t row_bytes = v4 ? kIpv4RowBytes : kIpv6RowBytes;
  uint64_t count = word_at(table, 0);
  // For IPv4, 100 bytes hold (100 - 4) / 24 = 4 rows, so a count of 10 still reads only 4.
  uint64_t fitting = (table.size() - kCountBytes) / row_bytes;
  uint64_t n = std::min(count, fitting);
  rows.reserve(rows.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = kCountBytes + i * row_bytes;
    rows.push_back(v4 ? ipv4_row(table, at) : ipv6_row(table, at));
  }
}

}  // namespace brevant
