#include "platform/linux/backend.h"

namespace brevant::platform {

const Platform& native() {
  // Never destroyed: detached threads may reach it while the process ends.
  static const Platform* const real = new Platform{
      &linux_backend::clock(),    &linux_backend::random(),  &linux_backend::environment(),
      &linux_backend::system(),   &linux_backend::files(),   &linux_backend::processes(),
      &linux_backend::programs(), &linux_backend::network(), &linux_backend::registry(),
  };
  return *real;
}

}  // namespace brevant::platform
