// Moving one file between folders held open, for quarantine and putting back.
#pragma once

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

// Moves a regular file, never replacing or losing one: a rename, else (across file systems) a
// copy that keeps its owner and permission bits, then the removal of the source; when the source
// cannot be removed the copy goes again, so the file stays whole where it was.
Status move_between(platform::OpenFolder& from, const std::string& name, platform::OpenFolder& to,
                    const std::string& to_name);

}  // namespace brevant
