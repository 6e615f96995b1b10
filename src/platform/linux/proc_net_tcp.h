// The socket lines of /proc/net/tcp and /proc/net/tcp6, read into rows of the system's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/tcp_table_layout.h"

namespace brevant::platform::linux_backend {

// One socket line of /proc/net/tcp or /proc/net/tcp6.
struct ProcTcpLine {
  TcpTableRow row;     // its owner still to be found
  uint64_t inode = 0;  // 0 for sockets no process holds (time wait, pending requests)
};

// sl, local address, remote address, state, tx:rx queues, timer, retransmits, uid, timeout,
// inode, ...: nothing for the heading and for lines of another shape. `address_bytes` is 4 for
// tcp, 16 for tcp6.
std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line, std::size_t address_bytes);

}  // namespace brevant::platform::linux_backend
