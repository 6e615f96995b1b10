// Reading and writing through an open handle, whole or in part.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brevant::platform::windows_backend {

// At most `max` bytes from `offset` on, fewer at the end of the file.
Result<std::string> read_from(HANDLE handle, uint64_t offset, std::size_t max);
// Writes every byte at the handle's position.
Status write_whole(HANDLE handle, std::string_view bytes);
// Writes what is left of `from` from its position on into `to` at its position.
Status copy_bytes(HANDLE from, HANDLE to);

}  // namespace brevant::platform::windows_backend
