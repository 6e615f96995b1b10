// "Only the owner may use it", checked by the mode bits where the system has them. Windows keeps
// access lists instead (the C library shows only the read-only attribute as mode bits) and Wine
// does not keep them, so there such a check skips with kNoModeBitsReason; the Windows backend's
// own tests check its access lists where they can.
#pragma once

#include <filesystem>
#include <string>

namespace brevant::testing {

inline constexpr const char* kNoModeBitsReason =
    "this system keeps access lists, not mode bits (checked in the Windows backend's tests)";

// Whether the running system gives files POSIX mode bits.
bool has_mode_bits();

// The permission bits of `path` (links followed).
std::filesystem::perms mode_of(const std::string& path);

}  // namespace brevant::testing
