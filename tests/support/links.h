// Symbolic links for tests that check a link is not followed. Windows builds of the standard
// library cannot make them (mingw's create_symlink is not implemented), and Wine shows a link as a
// plain file, so there such a test skips with kNoLinksReason; the link case is then covered by the
// Linux build and the Windows backend's own tests.
#pragma once

#include <string>

namespace brevant::testing {

inline constexpr const char* kNoLinksReason =
    "this build cannot make symbolic links (mingw's standard library has none)";

// Makes `link` a symbolic link to `target` (a file or a folder); false when the system's library
// cannot make links at all (any other failure throws).
bool make_symlink(const std::string& target, const std::string& link);

}  // namespace brevant::testing
