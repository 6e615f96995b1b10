// Reading a file whole, for the kernel's files, whose sizes the system does not tell beforehand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brevant::platform::linux_backend {

// The bytes from the descriptor's position to the end; nothing when a read fails or there are
// more than `max` of them.
std::optional<std::string> read_whole(int fd, std::size_t max);

// The same for the file at `path`, opened for reading only.
std::optional<std::string> read_whole_file(const std::string& path, std::size_t max);

}  // namespace brevant::platform::linux_backend
