// Facts taken from a folder laid out like Linux's /proc (the live one, a copy or a mount of
// another machine's), as the same records the process table uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "win/win.h"

namespace brevant {

// The process `pid` of the /proc-style `folder`: its stat file and exe link. The start is the
// stat file's start time in clock ticks after boot (not a FILETIME count). Nothing when the stat
// file cannot be read or has an unexpected shape.
std::optional<ProcessEntry> read_proc_stat(std::string_view folder, uint32_t pid);

// The target of the process's exe link (invalid UTF-8 replaced); empty when it cannot be read.
std::string read_proc_exe(std::string_view folder, uint32_t pid);

}  // namespace brevant
