// Readers of the kernel's per-process files under /proc, for the process table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevant::platform::linux_backend {

// What the stat file of one process tells.
struct ProcStat {
  uint32_t parent = 0;
  uint64_t start = 0;          // FILETIME count of the start
  bool exec_pending = false;   // forked, its own program not executed yet
  std::string command_name;    // the kernel's short name (at most 15 bytes, set by the process)
};

// Nothing when the process is gone or its stat line has an unexpected shape.
std::optional<ProcStat> read_proc_stat(uint32_t pid);

// The target of /proc/<pid>/exe; nothing when it cannot be read (kernel threads, gone).
std::optional<std::string> read_proc_exe(uint32_t pid);

// The argument words joined by blanks; nothing when the file cannot be opened or read.
std::optional<std::string> read_proc_cmdline(uint32_t pid);

// Start ticks after boot as a FILETIME count: the boot time of /proc/stat (read once, so every
// start this process computes is on one scale) plus the ticks.
uint64_t ticks_to_filetime(uint64_t ticks);

}  // namespace brevant::platform::linux_backend
