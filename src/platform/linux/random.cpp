/*
 * Fills a buffer with random bytes from the kernel's getrandom, leaving it to fill_in_chunks to
 * call random_chunk for the pieces.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/fill_in_chunks.h"
#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// One getrandom call, made again when a signal interrupted it.
Result<std::size_t> random_chunk(unsigned char* at, std::size_t wanted) {
  for (;;) {
    ssize_t n = getrandom(at, wanted, 0);
    // getrandom may give fewer bytes than wanted, so the count is returned, not just success.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

class LinuxRandom final : public Random {
 public:
  Status fill(unsigned char* buffer, std::size_t size) override {
    return fill_in_chunks(buffer, size, random_chunk);
  }
};

}  // namespace

Random& random() {
  static LinuxRandom* const instance = new LinuxRandom;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
