// The socket lines of /proc/net/tcp and /proc/net/tcp6, read into rows of the system's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/tcp_table_layout.h"

namespace brevant::platform::linux_backend {

// The kernel's TCP state number (include/net/tcp_states.h) as the system's table numbers it; 0
// for none of the system's states.
uint32_t table_state(unsigned kernel_state);

// One socket line of /proc/net/tcp or /proc/net/tcp6, or the same socket from sock_diag.
struct ProcTcpLine {
  TcpTableRow row;     // its owner still to be found
  uint64_t inode = 0;  // 0 for sockets no process holds (time wait, pending requests)
};

// sl, local address, remote address, state, tx:rx queues, timer, retransmits, uid, timeout,
// inode, ...: nothing for the heading and for lines of another shape. `address_bytes` is 4 for
// tcp, 16 for tcp6.
std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line, std::size_t address_bytes);

// The socket lines of /proc/net/tcp (`v4`) or /proc/net/tcp6; nothing when it cannot be read.
std::optional<std::vector<ProcTcpLine>> read_proc_net_tcp(bool v4);

}  // namespace brevant::platform::linux_backend
