// Readers of the kernel's per-process files under /proc, for the process table.
#pragma once

#include <dirent.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace brevant::platform::linux_backend {

// What the stat file of one process tells.
struct ProcStat {
  uint32_t parent = 0;
  uint64_t start = 0;         // FILETIME count of the start
  bool exec_pending = false;  // forked, its own program not executed yet
  std::string command_name;   // the kernel's short name (at most 15 bytes, set by the process)
};

// Nothing when the process is gone or its stat line has an unexpected shape.
std::optional<ProcStat> read_proc_stat(uint32_t pid);

// The target of /proc/<pid>/exe; nothing when it cannot be read (kernel threads, gone).
std::optional<std::string> read_proc_exe(uint32_t pid);

// The argument words joined by blanks; nothing when the file cannot be opened or read.
std::optional<std::string> read_proc_cmdline(uint32_t pid);

// The process id a /proc entry names, or nothing for the other entries.
inline std::optional<uint32_t> pid_of_entry(const char* name) {
  if (name[0] < '1' || name[0] > '9') return std::nullopt;
  uint32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [stop, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || stop != end) return std::nullopt;
  return pid;
}

// Calls `each` with every process id under /proc; false when /proc cannot be listed.
template <class Each>
bool for_each_pid(Each each) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  while (dirent* entry = ::readdir(dir)) {
    if (auto pid = pid_of_entry(entry->d_name)) each(*pid);
  }
  ::closedir(dir);
  return true;
}

// Where the boot time comes from: the kernel's stat file with its "btime", the boot's id, and
// the folder that keeps the first reading of each boot.
struct BootTimeSources {
  std::string proc_stat = "/proc/stat";
  std::string boot_id = "/proc/sys/kernel/random/boot_id";
  std::string folder = "/run";
};

// The boot time as a FILETIME count, the same for every process of one boot: the first reading
// of "btime" in this boot, kept in an owner-only file "brevant-boot-<boot id>" in the folder
// (a wall-clock step moves "btime"). Where that file cannot be read or written, "btime" as it
// is now; the start of 1970 when even that cannot be read.
uint64_t boot_filetime(const BootTimeSources& sources);

// Start ticks after boot as a FILETIME count: the boot time (taken once per process) plus the
// ticks.
uint64_t ticks_to_filetime(uint64_t ticks);

}  // namespace brevant::platform::linux_backend
