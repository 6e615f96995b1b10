/*
 * Tells a lease conflict by the error number in its text, and reads the kernel's lease-break time
 * in seconds.
 */
#include "platform/held_files.h"

#include <cerrno>
#include <fstream>
#include <string>

namespace brevant::platform {
namespace {

constexpr double kDefaultWait = 45;

bool names_error(std::string_view error, int code) {
  // The closing parenthesis keeps 11 from matching 110.
  return error.find("(os error " + std::to_string(code) + ")") != std::string_view::npos;
}

}  // namespace

bool is_held_by_another(std::string_view error) {
  return names_error(error, EWOULDBLOCK);
}

double held_file_wait_seconds() {
  std::ifstream in("/proc/sys/fs/lease-break-time");
  long seconds = 0;
  // An unreadable or negative value gives 45; zero stands.
  if (!(in >> seconds) || seconds < 0) return kDefaultWait;
  return static_cast<double>(seconds);
}

}  // namespace brevant::platform
