#include <windows.h>

#include <algorithm>

#include "platform/filetime.h"
#include "platform/windows/backend.h"

namespace brevant::platform::windows_backend {
namespace {

class WindowsClock final : public Clock {
 public:
  int64_t filetime_now() override {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return static_cast<int64_t>(filetime_from_halves(now.dwHighDateTime, now.dwLowDateTime));
  }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  // Sleep counts whole milliseconds: a shorter wait is rounded up, never down to a busy yield,
  // and a long one is slept in pieces that stay clear of INFINITE.
  void sleep_for(std::chrono::nanoseconds duration) override {
    using std::chrono::milliseconds;
    if (duration <= std::chrono::nanoseconds::zero()) return;
    auto left = std::chrono::ceil<milliseconds>(duration).count();
    constexpr long long kPiece = 24LL * 60 * 60 * 1000;
    while (left > 0) {
      const long long piece = std::min(left, kPiece);
      Sleep(static_cast<DWORD>(piece));
      left -= piece;
    }
  }
  void yield() override { SwitchToThread(); }
};

}  // namespace

Clock& clock() {
  static WindowsClock* const instance = new WindowsClock;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
