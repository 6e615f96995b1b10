// The TCP sockets of both address families as the kernel's socket monitoring (sock_diag over
// netlink) hands them over: the rows /proc/net/tcp and tcp6 print, from one walk of the kernel's
// socket table where the two files take one each (the walk over every slot of the table, most
// of them empty, is what a reading costs).
#pragma once

#include <optional>
#include <vector>

#include "platform/linux/proc_net_tcp.h"

namespace brevant::platform::linux_backend {

struct TcpLines {
  std::vector<ProcTcpLine> v4, v6;
};

// Every TCP socket in the states /proc/net/tcp and tcp6 list, with its inode, by family;
// nothing when the kernel refuses the request or its answer is not whole.
std::optional<TcpLines> sock_diag_tcp();

}  // namespace brevant::platform::linux_backend
