// Files and folders reached relative to a held folder's handle, by a single name, the way the
// system's own calls take them (NtCreateFile with a root folder): nothing is joined into a path,
// so nothing that happens to the names above the folder changes what is reached.
#pragma once

#include <windows.h>

#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"
#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {

// How to open an entry below a folder, in the system's own terms (FILE_OPEN, FILE_CREATE; the
// create options such as FILE_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT).
struct BelowFolder {
  ACCESS_MASK access = 0;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ULONG disposition = 0;
  ULONG options = 0;
  ULONG attributes = FILE_ATTRIBUTE_NORMAL;  // of a file it creates
  PSECURITY_DESCRIPTOR security = nullptr;   // of a file it creates; null: inherited
};

// Opens `name` (one component, checked by the caller) in `folder` for synchronous use. `error`,
// when given, receives the Win32 code of a failure (ERROR_FILE_NOT_FOUND for a missing name).
Result<Handle> open_below(HANDLE folder, std::wstring_view name, const BelowFolder& how,
                          DWORD* error = nullptr);

// Renames the open `file` to `name` in `folder`, never replacing what is there.
Status rename_below(HANDLE file, HANDLE folder, std::wstring_view name);

// The entries of a folder opened with FILE_LIST_DIRECTORY, "." and ".." left out, links (and
// junctions) as links.
Result<std::vector<DirEntry>> list_held(HANDLE folder);

}  // namespace brevant::platform::windows_backend
