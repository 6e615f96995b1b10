// What the Linux backend holds open for quarantine and putting back: folders and files by
// descriptor. Shared by open_folders.cpp and open_entries.cpp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace brevant::platform::linux_backend {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The facts of an opened file or folder, from its descriptor.
Result<EntryFacts> facts_of(int fd);
FileKind kind_of_mode(mode_t mode);
// A name that stays inside its folder: one component, not "." or "..".
Status check_name(const std::string& name);

// A folder that opening another one made: the folder it lies in (held), its name there and its
// identity.
struct MadeFolder {
  Descriptor parent;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

class LinuxOpenFolder final : public OpenFolder {
 public:
  LinuxOpenFolder(std::string path, Descriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string& path() const override { return path_; }
  int fd() const { return fd_.get(); }

  Result<FileInfo> entry(const std::string& name) override;
  Result<std::vector<DirEntry>> list() override;
  Result<EntryFacts> facts() override { return facts_of(fd()); }
  Result<std::string> real_path() override;
  Status put_made_in_place() override;
  void remove_made() override;

  std::vector<MadeFolder> made;  // from the top down
  // While the folders made are out of sight: the scratch folder holding the topmost (held, with
  // its identity), and the folder it is to be moved into.
  struct Hidden {
    Descriptor scratch;
    dev_t device = 0;
    ino_t inode = 0;
    std::string scratch_name;
    Descriptor place;  // the folder the scratch folder lies in, where the topmost belongs
  };
  std::optional<Hidden> hidden;

 private:
  std::string path_;
  Descriptor fd_;
};

// A regular file held by descriptor. A new file (`new_entry`) knows the folder it is to be
// named in, its final name and, when it has one meanwhile, its temporary name.
class LinuxOpenEntry final : public OpenEntry {
 public:
  explicit LinuxOpenEntry(Descriptor fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  Result<EntryFacts> facts() override { return facts_of(fd()); }

  Descriptor folder;  // the folder it was made in, for its name
  std::string final_name;
  std::string temporary_name;  // empty for an unnamed file
  bool named = false;

 private:
  Descriptor fd_;
};

Result<LinuxOpenFolder*> linux_folder(OpenFolder& folder);
Result<LinuxOpenEntry*> linux_entry(OpenEntry& file);

}  // namespace brevant::platform::linux_backend
