// Path tests of the clean-up: what may be moved, and where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clean_win/clean_win.h"

namespace brevant {

// ProgramData, else the drive root joined with "ProgramData".
std::string program_data_place(const CleanupContext& context);

// The components of a path text; "\" and "/" both separate, empty components are dropped.
std::vector<std::string_view> path_components(std::string_view path);
// True when a component is "." or "..".
bool has_dot_component(std::string_view path);
// True when the path or one of the folders it lies in is a symbolic link (or cannot be
// examined), judged on its absolute form.
bool has_link_component(const std::string& path);
// The folder part of a path (before its last "\" or "/", without trailing separators); empty when
// it has none.
std::string parent_text(std::string_view path);
// A file that may be moved: no "." or ".." component, no link on the way, a regular file.
bool is_plain_file(const std::string& path);
// True when a normalised path is the normalised folder itself or lies under it.
bool lies_under(const std::string& normalized, const std::string& folder_normalized);

}  // namespace brevant
