// A small file system of its own for a Linux test (a tmpfs of a few pages, mounted in a mount
// namespace of the test process's own, unmounted at scope end): a disk that fills up, or a second
// file system that a move must copy across. Mounting needs root; without it `mounted()` is false
// and the test skips with kNeedsRootToMount.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace brevant::testing {

inline constexpr const char* kNeedsRootToMount =
    "mounting a small file system needs root (tmpfs in a mount namespace of the test's own)";

class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t bytes) {
    if (::geteuid() != 0) return;
    // Once per test process: its mounts stay its own and vanish with it.
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own_namespace) return;
    std::string size = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return folder_.path(); }
  std::string file(std::string_view name) const { return folder_.file(name); }

  // Fills what is left with one file, so the next write of any size fails with "no space".
  void fill() const {
    std::ofstream out(folder_.file("filler"), std::ios::binary);
    std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }

 private:
  TempFolder folder_;
  bool mounted_ = false;
};

}  // namespace brevant::testing
