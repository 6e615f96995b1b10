/*
 * Gathers a descriptor's bytes chunk by chunk until a read gives 0; the variant for a path opens
 * and closes its own descriptor around that loop.
 */
#include "platform/linux/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brevant::platform::linux_backend {

std::optional<std::string> read_whole(int fd, std::size_t max) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Tested after the append: with a `max` of 32, 32 bytes pass and 33 give nothing, never a cut
    // text.
    if (text.size() > max) return std::nullopt;
  }
  return text;
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = read_whole(fd, max);
  ::close(fd);
  return text;
}

}  // namespace brevant::platform::linux_backend
