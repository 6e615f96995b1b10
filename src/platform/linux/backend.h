// The Linux backend's pieces; native.cpp puts them together.
#pragma once

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace brevant::platform::linux_backend {

Clock& clock();
Random& random();
Environment& environment();
System& system();
FileSystem& files();
Processes& processes();
Programs& programs();
Network& network();
Registry& registry();

// The system's error text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error);
inline std::string last_os_error() {
  return os_error_text(errno);
}

// Makes copies behave as on a file system without unnamed files (O_TMPFILE refused): each copy is
// written under a temporary name. For tests; unnamed files are used where the system has them.
void set_unnamed_files(bool allowed);

}  // namespace brevant::platform::linux_backend
