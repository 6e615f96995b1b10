// Giving an open file an owner. Windows lets a program name only itself (or a group it may own
// by) as a file's owner; naming another account needs the restore privilege switched on in its
// token, which an administrator's or the system's token holds switched off. The privilege is
// switched on for the one change and back off after it, and a change the system did not make
// is a failure, never passed over.
#pragma once

#include <windows.h>

#include "base/result.h"

namespace brevant::platform::windows_backend {

// Sets the owner and, when given, the group of `file` (opened with WRITE_OWNER and READ_CONTROL);
// then reads the owner (and the group, when given) back: when either is not what was set, the
// change failed.
Status set_owner(HANDLE file, PSID owner, PSID group);

}  // namespace brevant::platform::windows_backend
