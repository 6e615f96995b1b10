// Filling a buffer from a system call that may fill less than it was asked for in one go (an
// interrupted call, or a size the call cannot take whole).
#pragma once

#include <cstddef>

#include "base/result.h"

namespace brevant::platform {

// Calls `fill_chunk(at, wanted)`, which fills some bytes at `at` (at most `wanted`) and gives how
// many or the system's error, until the whole buffer is filled; the first error ends it.
template <typename FillChunk>
Status fill_in_chunks(unsigned char* buffer, std::size_t size, FillChunk fill_chunk) {
  std::size_t done = 0;
  while (done < size) {
    Result<std::size_t> filled = fill_chunk(buffer + done, size - done);
    if (!filled) return fail(filled.error());
    done += *filled;
  }
  return {};
}

}  // namespace brevant::platform
