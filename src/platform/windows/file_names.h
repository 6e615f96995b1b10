// Which single names a file or folder may have when this backend reaches it relative to a held
// folder. A name is opened there as it is written, while the same name joined into a path is read
// the Win32 way: a trailing dot or space dropped, "CON" or "nul.txt" taken for a device, "a:b" for
// a stream of "a". A record keeps the path as text, so a name whose two readings differ would put
// a file back somewhere else than it came from: such names are refused.
#pragma once

#include <string_view>

#include "base/result.h"

namespace brevant::platform::windows_backend {

// An error saying why `name` (one component, UTF-16) cannot be used; nothing wrong otherwise.
Status check_component(std::wstring_view name);

}  // namespace brevant::platform::windows_backend
