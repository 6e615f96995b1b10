// What the backend reads of one process through a handle opened on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {

// Opens a process with the access asked; an empty handle when it cannot be opened, with the
// reason in GetLastError().
Handle open_process(uint32_t pid, DWORD access);

// The process's creation time as a FILETIME count; 0 when it cannot be read.
uint64_t creation_time(HANDLE process);

// True once the process has ended (its object can outlive it while handles remain).
bool has_ended(HANDLE process);

// The full Win32 path of the process's program; nothing when it cannot be read.
std::optional<std::wstring> image_path(HANDLE process);

// The id of the process that created it, from its basic information.
std::optional<uint32_t> parent_of(HANDLE process);

// The command line: asked of the system directly, else read from the process's own parameter
// block. Nothing when the process cannot be opened or read.
std::optional<std::wstring> command_line_of(uint32_t pid);

}  // namespace brevant::platform::windows_backend
