// The Windows backend's pieces; native.cpp puts them together. The backend speaks UTF-16 to
// Windows and UTF-8 to the rest of the program.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace brevant::platform::windows_backend {

Clock& clock();
Random& random();
Environment& environment();
System& system();
FileSystem& files();
Processes& processes();
Programs& programs();
Network& network();
Registry& registry();

// UTF-8 to UTF-16 and back; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's error text for a Win32 error code: "Access is denied. (os error 5)".
std::string os_error_text(unsigned long error);
// The text of GetLastError().
std::string last_os_error();

}  // namespace brevant::platform::windows_backend
