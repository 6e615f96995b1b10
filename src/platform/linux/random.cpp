#include <sys/random.h>

#include <cerrno>

#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

class LinuxRandom final : public Random {
 public:
  Status fill(unsigned char* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = getrandom(buffer + done, size - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

Random& random() {
  static LinuxRandom* const instance = new LinuxRandom;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
