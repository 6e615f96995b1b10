// Files another program holds: a lease (Linux fcntl F_SETLEASE, which any user may take on his
// own file) or a sharing or lock violation (Windows). The agent's open is what asks the holder to
// let go; the system lets a holder keep the file for a while at most, after which the open
// succeeds. Opens never wait for it: they fail at once with an error these functions recognise,
// and the caller tries again later.
#pragma once

#include <string_view>

namespace brevant::platform {

// True when an error text (as the backends write them, "... (os error N)") says another program
// holds the file: Linux EWOULDBLOCK from a non-blocking open while a lease is being broken;
// Windows ERROR_SHARING_VIOLATION or ERROR_LOCK_VIOLATION.
bool is_held_by_another(std::string_view error);

// How long, in seconds, the system lets a holder keep a file once the agent asked for it: Linux
// /proc/sys/fs/lease-break-time (45 when it cannot be read); Windows 45, the same time.
double held_file_wait_seconds();

}  // namespace brevant::platform
