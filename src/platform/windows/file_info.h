// What an opened handle is (a file, a folder, a link, a device) and its metadata, in the seam's
// terms.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"

namespace brevant::platform::windows_backend {

// What a file is from its attributes and, for a reparse point, its tag: reparse points that
// stand for another name (symbolic links, junctions) are links; others (placeholders of cloud
// files, deduplicated files) are the file or folder they hold.
FileKind kind_of(DWORD attributes, DWORD reparse_tag);

struct Opened {
  FileKind kind = FileKind::other;  // `other` for a device, a pipe or a console
  BY_HANDLE_FILE_INFORMATION info{};
};

Result<Opened> describe(HANDLE handle);

// Why an opened file cannot be read or written as a regular file; nothing when it can.
std::optional<std::string> not_regular(const Opened& opened);

FileInfo info_of(FileKind kind, DWORD size_high, DWORD size_low, const FILETIME& written,
                 const FILETIME& created, DWORD attributes);
// The seam's metadata of what `describe` found.
FileInfo info_of(const Opened& opened);

}  // namespace brevant::platform::windows_backend
