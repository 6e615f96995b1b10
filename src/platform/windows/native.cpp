#include "platform/windows/backend.h"

namespace brevant::platform {

const Platform& native() {
  // Never destroyed: detached threads may reach it while the process ends.
  static const Platform* const real = new Platform{
      &windows_backend::clock(),    &windows_backend::random(),  &windows_backend::environment(),
      &windows_backend::system(),   &windows_backend::files(),   &windows_backend::processes(),
      &windows_backend::programs(), &windows_backend::network(), &windows_backend::registry(),
  };
  return *real;
}

}  // namespace brevant::platform
