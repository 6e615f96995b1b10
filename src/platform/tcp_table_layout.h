// The byte layout of the system's owner-pid TCP tables (MIB_TCPTABLE_OWNER_PID and
// MIB_TCP6TABLE_OWNER_PID), for backends whose system keeps its connections another way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace brevant::platform {

struct TcpTableRow {
  uint32_t state = 0;  // the system's TCP state number (listening 2, established 5, ...)
  std::array<uint8_t, 16> local{};  // network order; an IPv4 address in the first four bytes
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote{};
  uint16_t remote_port = 0;
  uint32_t pid = 0;
};

// The row count (`count`), then the rows: 24 bytes each for IPv4, 56 for IPv6; 32-bit words
// little-endian, ports in network order in the first two bytes of their word, scope ids 0.
std::string owner_pid_table(AddressFamily family, const std::vector<TcpTableRow>& rows,
                            uint32_t count);

}  // namespace brevant::platform
