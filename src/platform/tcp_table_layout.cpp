/*
 * Builds a connection table as one byte string by appending fields in turn, so the order of the
 * put calls is the layout. IPv4 rows open with the state, while IPv6 rows carry it after the
 * remote port, just before the pid.
 */
#include "platform/tcp_table_layout.h"

namespace brevant::platform {
namespace {

void put_word(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// High byte first, then two zero bytes to fill the word: port 443 (0x01BB) becomes 01 BB 00 00.
void put_port(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  out.append(2, '\0');
}

void put_address(std::string& out, const std::array<uint8_t, 16>& address, std::size_t bytes) {
  out.append(reinterpret_cast<const char*>(address.data()), bytes);
}

}  // namespace

// `count` is written as given, not taken from `rows.size()`, so the caller answers for the two
// agreeing.
std::string owner_pid_table(AddressFamily family, const std::vector<TcpTableRow>& rows,
                            uint32_t count) {
  bool v4 = family == AddressFamily::ipv4;
  std::string out;
  out.reserve(4 + rows.size() * (v4 ? 24 : 56));
  put_word(out, count);
  for (const TcpTableRow& row : rows) {
    if (v4) {
      put_word(out, row.state);
      put_address(out, row.local, 4);
      put_port(out, row.local_port);
      put_address(out, row.remote, 4);
      put_port(out, row.remote_port);
      put_word(out, row.pid);
    } else {
      put_address(out, row.local, 16);
      put_word(out, 0);  // local scope id
      put_port(out, row.local_port);
      put_address(out, row.remote, 16);
      put_word(out, 0);  // remote scope id
      put_port(out, row.remote_port);
      put_word(out, row.state);
      put_word(out, row.pid);
    }
  }
  return out;
}

}  // namespace brevant::platform
