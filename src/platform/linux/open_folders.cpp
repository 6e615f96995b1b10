// Folders held open by descriptor: each is reached from "/" one component at a time with
// O_PATH | O_NOFOLLOW | O_DIRECTORY, so no link on the way is ever followed, and every later
// move, copy or change names its file relative to the descriptor. Swapping a folder for a link
// after it was opened changes nothing that is done through it.
#include "platform/open_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/filetime.h"
#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// What one sendfile call copies at most.
constexpr std::size_t kCopyChunk = 1 << 20;

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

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

class LinuxOpenFolder final : public OpenFolder {
 public:
  LinuxOpenFolder(std::string path, Descriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string& path() const override { return path_; }
  int fd() const { return fd_.get(); }

  Result<FileInfo> entry(const std::string& name) override;
  Result<std::vector<DirEntry>> list() override;

 private:
  std::string path_;
  Descriptor fd_;
};

// A name that stays inside its folder: one component, not "." or "..".
Status check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("\"" + name + "\" is not a file name");
  }
  return {};
}

Result<LinuxOpenFolder*> own_kind(OpenFolder& folder) {
  auto* linux_folder = dynamic_cast<LinuxOpenFolder*>(&folder);
  if (linux_folder == nullptr) return fail("the folder was not opened by this system's backend");
  return linux_folder;
}

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::file;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

// Opens `name` below `parent` as a folder, never through a link.
Result<Descriptor> open_child(int parent, const std::string& name, const std::string& shown) {
  Descriptor child(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (child.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return fail(shown + " is a link or not a folder");
    return fail(shown + ": " + last_os_error());
  }
  struct stat st {};
  if (::fstat(child.get(), &st) != 0) return os_failure();
  if (!S_ISDIR(st.st_mode)) return fail(shown + " is a link or not a folder");
  return child;
}

// Makes the missing folder `name` below `parent` with the owner, group and mode of `parent`, and
// opens it; a folder someone else made there meanwhile is opened as it is.
Result<Descriptor> make_child_like_parent(int parent, const std::string& name,
                                          const std::string& shown) {
  struct stat above {};
  if (::fstat(parent, &above) != 0) return os_failure();
  mode_t mode = above.st_mode & 07777;
  if (::mkdirat(parent, name.c_str(), mode) != 0) {
    if (errno == EEXIST) return open_child(parent, name, shown);
    return fail(shown + ": " + last_os_error());
  }
  Descriptor made(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (made.get() < 0) return fail(shown + " is a link or not a folder");
  // Owner first: a change of owner clears the set-id bits that the mode then puts back.
  if (::fchown(made.get(), above.st_uid, above.st_gid) != 0) return os_failure();
  if (::fchmod(made.get(), mode) != 0) return os_failure();
  return made;
}

// The regular file `name` of the folder opened for reading, never through a link.
Result<Descriptor> open_regular_in(int folder, const std::string& name, struct stat& st) {
  Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ELOOP) return fail(name + " is a symbolic link");
    return os_failure();
  }
  if (::fstat(file.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
  return file;
}

Status send_all(int from, int to, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - offset, kCopyChunk));
    ssize_t sent = ::sendfile(to, from, &offset, want);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (sent == 0) break;  // the file became shorter meanwhile
  }
  return {};
}

}  // namespace

Result<FileInfo> LinuxOpenFolder::entry(const std::string& name) {
  if (Status named = check_name(name); !named) return fail(named.error());
  struct stat st {};
  if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FileInfo{};
    return os_failure();
  }
  FileInfo info;
  info.kind = kind_of_mode(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info.permissions = st.st_mode & 07777;
  return info;
}

Result<std::vector<DirEntry>> LinuxOpenFolder::list() {
  int readable = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return os_failure();
  DIR* dir = ::fdopendir(readable);
  if (dir == nullptr) {
    Status failed = os_failure();
    ::close(readable);
    return fail(failed.error());
  }
  std::vector<DirEntry> out;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    FileKind kind = FileKind::other;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      kind = kind_of_mode(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), kind});
  }
  ::closedir(dir);
  return out;
}

}  // namespace brevant::platform::linux_backend

// What the seam's header declares, for this backend.
namespace brevant::platform {
using namespace linux_backend;

Result<std::unique_ptr<OpenFolder>> open_folder_at(const std::string& path, FolderWay way) {
  if (way == FolderWay::own) {
    Descriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(path + ": " + last_os_error());
    return std::make_unique<LinuxOpenFolder>(path, std::move(fd));
  }
  if (!path.starts_with('/')) return fail(path + " is not an absolute path");
  Descriptor at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return os_failure();
  std::string shown;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    shown += "/" + name;
    if (name == "." || name == "..") return fail(path + " has a \".\" or \"..\" component");
    auto child = open_child(at.get(), name, shown);
    bool missing = !child && ::faccessat(at.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
                   errno == ENOENT;
    if (missing && way == FolderWay::no_links_make) {
      child = make_child_like_parent(at.get(), name, shown);
    }
    if (!child) return fail(child.error());
    at = std::move(*child);
  }
  return std::make_unique<LinuxOpenFolder>(path, std::move(at));
}

Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name) {
  auto source = own_kind(from);
  auto target = own_kind(to);
  if (!source || !target) return fail(source ? target.error() : source.error());
  if (Status named = check_name(name); !named) return named;
  if (Status named = check_name(to_name); !named) return named;
  int from_fd = (*source)->fd();
  int to_fd = (*target)->fd();
  if (::renameat2(from_fd, name.c_str(), to_fd, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // File systems without the flag: a hard link refuses an existing target just the same.
  if (errno != EINVAL && errno != ENOSYS) return os_failure();
  if (::linkat(from_fd, name.c_str(), to_fd, to_name.c_str(), 0) != 0) return os_failure();
  if (::unlinkat(from_fd, name.c_str(), 0) != 0) {
    Status failed = os_failure();
    ::unlinkat(to_fd, to_name.c_str(), 0);
    return failed;
  }
  return {};
}

Status copy_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                    const std::string& to_name) {
  auto source_folder = own_kind(from);
  auto target_folder = own_kind(to);
  if (!source_folder || !target_folder) {
    return fail(source_folder ? target_folder.error() : source_folder.error());
  }
  if (Status named = check_name(name); !named) return named;
  if (Status named = check_name(to_name); !named) return named;
  struct stat st {};
  auto source = open_regular_in((*source_folder)->fd(), name, st);
  if (!source) return fail(source.error());
  int to_fd = (*target_folder)->fd();
  Descriptor target(::openat(to_fd, to_name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (target.get() < 0) return os_failure();
  Status copied = send_all(source->get(), target.get(), st.st_size);
  // Owner first: a change of owner clears the set-id bits that the mode then puts back.
  if (copied && ::fchown(target.get(), st.st_uid, st.st_gid) != 0) copied = os_failure();
  if (copied && ::fchmod(target.get(), st.st_mode & 07777) != 0) copied = os_failure();
  if (copied && ::fsync(target.get()) != 0) copied = os_failure();
  if (copied && ::close(target.release()) != 0) copied = os_failure();
  if (!copied) ::unlinkat(to_fd, to_name.c_str(), 0);  // only this call created it
  return copied;
}

Status remove_in(OpenFolder& folder, const std::string& name) {
  auto opened = own_kind(folder);
  if (!opened) return fail(opened.error());
  if (Status named = check_name(name); !named) return named;
  if (::unlinkat((*opened)->fd(), name.c_str(), 0) != 0) return os_failure();
  return {};
}

Status set_permissions_in(OpenFolder& folder, const std::string& name, uint32_t bits) {
  auto opened = own_kind(folder);
  if (!opened) return fail(opened.error());
  if (Status named = check_name(name); !named) return named;
  // Never through a link: the C library refuses one here instead of following it.
  if (::fchmodat((*opened)->fd(), name.c_str(), bits & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EOPNOTSUPP) return fail(name + " is a symbolic link");
    return os_failure();
  }
  return {};
}

}  // namespace brevant::platform
