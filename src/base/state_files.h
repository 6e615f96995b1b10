// Safe handling of the files in the state folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace brevant {

// `name` inside `folder` by the platform's path rules; the empty folder gives `name` itself.
std::string join_path(std::string_view folder, std::string_view name);

// Replaces a state file so that a reader never meets half of it: the bytes go to a temporary
// file with a unique name beside the target, are flushed to disk and renamed over the target.
// On failure the temporary file is removed and the first error is returned.
Status write_replace(const std::string& target, std::string_view bytes);

// Holds the state folder's lock file ".lock" for commands that read, change and rewrite a state
// file, so that two of them at once lose nothing. The folder must exist.
Result<std::unique_ptr<platform::FileLock>> lock_state_folder(std::string_view folder);

// Creates the state folder (with missing parents) for its owner only when it does not exist.
Status ensure_state_folder(std::string_view folder);

// Removes a state file; a file that is not there counts as removed. Any other failure (a folder
// in the file's place, an error of the file system) is returned.
Status remove_if_present(const std::string& path);

}  // namespace brevant
