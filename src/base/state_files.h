// Safe handling of the files in the state folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace brevant {

// `name` inside `folder` by the platform's path rules; the empty folder gives `name` itself.
std::string join_path(std::string_view folder, std::string_view name);

// The most of a state file that is read: a longer JSON file counts as damaged, and of a longer
// line file (cases.jsonl, verdicts.jsonl) only the lines within its last this many bytes count.
inline constexpr std::size_t kStateFileLimit = 16 * 1024 * 1024;

// Reads a state file without following a symbolic link in its place and without waiting on a
// FIFO: nothing when it does not exist; an error (the file counts as damaged) when it is a link
// or no regular file, cannot be read, or is longer than the limit.
Result<std::optional<std::string>> read_state_file(const std::string& path);

// The lines of a state file of lines (same rules), each without its line break and a carriage
// return before it; of a file longer than the limit, only the whole lines of its last part.
Result<std::optional<std::vector<std::string>>> read_state_lines(const std::string& path);

// Replaces a state file so that a reader never meets half of it: the bytes go to a temporary
// file with a unique name beside the target (`<name>.<12 hex digits>.tmp`), are flushed to disk
// and renamed over the target, and the folder is flushed so the rename survives a power loss.
// On failure the temporary file is removed and the first error is returned.
Status write_replace(const std::string& target, std::string_view bytes);

// Replaces a state file as `write_replace` does but without waiting for the disk: a reader meets
// the old or the new bytes, and `flush_state_file` later makes the new ones survive a power loss.
Status replace_unflushed(const std::string& target, std::string_view bytes);

// Flushes a state file that was replaced or removed, and its folder, to disk. A file that is not
// there (removed meanwhile) needs only its folder flushed.
Status flush_state_file(const std::string& target);

// Holds the state folder's lock file ".lock" for commands that read, change and rewrite a state
// file, so that two of them at once lose nothing. The folder must exist. A link or anything but
// a regular file in the place of ".lock" is an error. Once the lock is held, temporary files that
// a writer killed before its rename left behind are removed (see `remove_stale_temporaries`).
Result<std::unique_ptr<platform::FileLock>> lock_state_folder(std::string_view folder);

// Removes the temporary files of `write_replace` (and of the credential's save) in `folder` that
// are older than a minute: a writer ended between its write and its rename leaves one behind.
// Call it only while holding the state folder's lock. Failures are ignored.
void remove_stale_temporaries(std::string_view folder);
// The test `remove_stale_temporaries` applies to each file: a temporary name of those writers,
// last changed (`modified`, FILETIME units) a minute or more before `now`.
bool is_stale_temporary(std::string_view name, int64_t modified, int64_t now);
// The form of those temporaries: `<name>.<12 lower hex>.tmp` (write_replace, and a copy's
// temporary name), or `agent-<12 lower hex>.tmp` of the credential.
bool is_temporary_name(std::string_view name);

// Refuses an existing state folder that another user owns or that others may write to, with a
// text naming the folder and the fault; a missing folder passes (it is created for its owner).
Status check_state_folder(std::string_view folder);

// Creates the state folder (with missing parents) for its owner only when it does not exist.
Status ensure_state_folder(std::string_view folder);

// Removes a state file; a file that is not there counts as removed. Any other failure (a folder
// in the file's place, an error of the file system) is returned.
Status remove_if_present(const std::string& path);

}  // namespace brevant
