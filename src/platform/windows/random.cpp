#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "platform/fill_in_chunks.h"
#include "platform/windows/backend.h"

extern "C" ULONG WINAPI RtlNtStatusToDosError(LONG status);

namespace brevant::platform::windows_backend {
namespace {

// One BCryptGenRandom call. Its size is a ULONG: a larger buffer is filled in chunks.
Result<std::size_t> random_chunk(unsigned char* at, std::size_t wanted) {
  const auto chunk = static_cast<ULONG>(std::min<std::size_t>(wanted, 0x7FFFFFFF));
  const NTSTATUS status = BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return fail(os_error_text(RtlNtStatusToDosError(status)));
  return chunk;
}

class WindowsRandom final : public Random {
 public:
  Status fill(unsigned char* buffer, std::size_t size) override {
    return fill_in_chunks(buffer, size, random_chunk);
  }
};

}  // namespace

Random& random() {
  static WindowsRandom* const instance = new WindowsRandom;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
