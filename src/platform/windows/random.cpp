#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "platform/windows/backend.h"

extern "C" ULONG WINAPI RtlNtStatusToDosError(LONG status);

namespace brevant::platform::windows_backend {
namespace {

class WindowsRandom final : public Random {
 public:
  Status fill(unsigned char* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      // The size is a ULONG: a larger buffer is filled in pieces.
      const auto piece = static_cast<ULONG>(std::min<std::size_t>(size - done, 0x7FFFFFFF));
      const NTSTATUS status =
          BCryptGenRandom(nullptr, buffer + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status < 0) return fail(os_error_text(RtlNtStatusToDosError(status)));
      done += piece;
    }
    return {};
  }
};

}  // namespace

Random& random() {
  static WindowsRandom* const instance = new WindowsRandom;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
