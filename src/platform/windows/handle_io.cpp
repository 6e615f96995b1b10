/*
 * Moves bytes through an open handle in loops, because one system call may transfer less than
 * asked. read_from works from an explicit offset, while write_whole and copy_bytes go on from the
 * handle's own position; copy_bytes passes each chunk it reads to write_whole.
 */
#include "platform/windows/handle_io.h"

#include <algorithm>
#include <vector>

#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

// What one read asks for.
constexpr std::size_t kChunk = 65536;

}  // namespace

Result<std::string> read_from(HANDLE handle, uint64_t offset, std::size_t max) {
  std::string out;
  std::vector<char> buffer(kChunk);
  while (out.size() < max) {
    DWORD want = static_cast<DWORD>((std::min)(buffer.size(), max - out.size()));
    uint64_t at = offset + out.size();
    // The offset travels as two 32-bit halves: for 0x100000005, Offset is 5 and OffsetHigh is 1.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle, buffer.data(), want, &got, &position)) {
      // With an explicit offset, a read at or past the end fails with this code, so it ends the
      // loop as a success.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(last_os_error());
    }
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

Status write_whole(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>((std::min)(bytes.size(), std::size_t{1} << 30));
    DWORD done = 0;
    if (!::WriteFile(handle, bytes.data(), want, &done, nullptr)) return fail(last_os_error());
    bytes.remove_prefix(done);
  }
  return {};
}

Status copy_bytes(HANDLE from, HANDLE to) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return fail(last_os_error());
    }
    if (got == 0) return {};
    if (Status written = write_whole(to, std::string_view(buffer.data(), got)); !written) {
      return written;
    }
  }
}

}  // namespace brevant::platform::windows_backend
