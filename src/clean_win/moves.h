// Moving one file between folders held open, for quarantine and putting back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace brevant {

// A path as the folder it lies in and its own name.
struct Place {
  std::string folder;
  std::string name;
};

// The folder and the name of a path; an error when it has no folder or its name is "." or "..".
Result<Place> split_place(std::string_view path);

// One file to move: the folder it lies in, its name there, and the file itself held open, whose
// facts were checked.
struct MoveSource {
  platform::OpenFolder& folder;
  const std::string& name;
  platform::OpenEntry& file;
  const platform::EntryFacts& facts;
  // The folder is the agent's own (a case's quarantine folder): no one else can swap the name, so
  // a rename moves the checked file, and nothing is moved back from where it went.
  bool own_folder = false;
  // For a copy that is to get set-id bits: whether the copy's bytes are the ones those bits may
  // go to (the quarantined ones); without it they are not looked at.
  std::function<bool(platform::OpenEntry& copy)> vouches_for_set_id = {};
  // A failed rename is made good by a copy only when the folders lie on different file systems:
  // any other failure (the name taken, the file gone) leaves the move failed.
  bool copy_only_across_file_systems = false;
  // Called with a copy's facts once it is whole and flushed, before it bears its name: the
  // caller writes its identity down first, so the copy is known as its own after a crash. An
  // error discards the copy and fails the move.
  std::function<Status(const platform::EntryFacts& copy)> before_naming = {};
};

// Moves the checked file to `to_name` in `to`, never replacing or losing a file, and returns the
// file that arrived, held open. A rename when it can; else (across file systems) a copy that gets
// the file's owner and group and `copy_bits`, is flushed, and only then takes its name, after
// which the source goes; when the source cannot go, the copy goes again and the file stays whole
// where it was. When another file arrived than the one checked (its name swapped meanwhile),
// nothing of it is changed: it is moved back to where it was found, and the move fails. From the
// agent's own folder a rename returns nothing: what lies at the target is another user's to swap.
Result<std::unique_ptr<platform::OpenEntry>> move_checked(const MoveSource& source,
                                                          platform::OpenFolder& to,
                                                          const std::string& to_name,
                                                          uint32_t copy_bits);

// The SHA-256 of an open file's bytes as 64 lower-case hexadecimal digits (read through the open
// file, from its start to its end); an error when it cannot be read whole.
Result<std::string> sha256_of_open(platform::OpenEntry& file);

// The reason a move fails when another file took the checked one's place meanwhile.
inline constexpr std::string_view kSwappedWhy =
    "another file took its place while it was being moved";

}  // namespace brevant
