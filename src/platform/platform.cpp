/*
 * Keeps the platform in use in one atomic pointer, where null stands for the native backend.
 */
#include "platform/platform.h"

#include <atomic>

namespace brevant::platform {
namespace {

std::atomic<const Platform*> installed{nullptr};

}  // namespace

const Platform& current() {
  const Platform* p = installed.load(std::memory_order_acquire);
  return p != nullptr ? *p : native();
}

ScopedPlatform::ScopedPlatform(const Platform& platform)
    : previous_(installed.exchange(&platform, std::memory_order_acq_rel)) {}

// Nested scopes must end in reverse order, since each puts back only the pointer it replaced.
ScopedPlatform::~ScopedPlatform() {
  installed.store(previous_, std::memory_order_release);
}

}  // namespace brevant::platform
