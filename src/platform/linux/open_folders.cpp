// Folders held open by descriptor: each is reached from "/" one component at a time with
// O_PATH | O_NOFOLLOW | O_DIRECTORY, so no link on the way is ever followed, and every later
// move, copy or change names its file relative to the descriptor. Swapping a folder for a link
// after it was opened changes nothing that is done through it.
#include "platform/open_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "platform/filetime.h"
#include "platform/linux/backend.h"
#include "platform/linux/open_objects.h"

namespace brevant::platform::linux_backend {
namespace {

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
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

// The scratch folder's name: hidden, and unlike anything a user keeps.
std::string scratch_name() {
  unsigned char bytes[6] = {};
  (void)random().fill(bytes, sizeof bytes);
  constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".brevant-";
  for (unsigned char b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folder `name` below `parent` when it is still the folder `made` and empty.
void remove_if_same(int parent, const std::string& name, const struct stat& made) {
  struct stat there {};
  if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(there.st_mode) || !same_inode(there, made)) return;
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // an emptied folder only
}

// A private folder of the agent's own, just made below `parent` and opened: its descriptor and
// its facts, once checked on the opened folder (the agent's user, no one else's rights, empty).
struct Private {
  Descriptor fd;
  struct stat st {};
};

Result<Private> make_private(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return fail(shown + ": " + last_os_error());
  Private made;
  made.fd =
      Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (made.fd.get() < 0) return fail(shown + " is a link or not a folder");
  if (::fstat(made.fd.get(), &made.st) != 0) return os_failure();
  // What arrived at the name is judged on the opened folder: another folder put there meanwhile
  // (a user's, or an old one of the agent's that still holds something) is not the one made.
  bool empty = made.st.st_nlink <= 2;
  if (empty) {
    Descriptor listing(::openat(made.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (dir == nullptr) {
      empty = false;
    } else {
      (void)listing.release();
      while (dirent* entry = ::readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") empty = false;
      }
      ::closedir(dir);
    }
  }
  // (A set-group-id bit is the parent's, handed down by the system.)
  if (made.st.st_uid != ::geteuid() || (made.st.st_mode & 05777) != 0700 || !empty) {
    return fail(shown + " was taken by another folder while it was made");
  }
  return made;
}

// Makes the missing folder `name` in `into` with the owner, group and mode of `like`: private
// first, then given those through its descriptor (owner first: a change of owner clears the
// set-id bits that the mode then puts back). `into` is out of everyone else's reach (the agent's
// scratch folder, or a folder made in it), so they go to the folder made here and to no other.
Result<Private> make_like(int into, const std::string& name, const struct stat& like,
                          const std::string& shown) {
  auto child = make_private(into, name, shown);
  if (!child) return fail(child.error());
  if (::fchown(child->fd.get(), like.st_uid, like.st_gid) != 0 ||
      ::fchmod(child->fd.get(), like.st_mode & 07777) != 0) {
    Status failed = fail(shown + ": " + last_os_error());
    remove_if_same(into, name, child->st);
    return fail(failed.error());
  }
  return child;
}

// Removes the scratch folder when it is still the one made and empty.
void remove_scratch(LinuxOpenFolder::Hidden& hidden) {
  struct stat was {};
  was.st_dev = hidden.device;
  was.st_ino = hidden.inode;
  remove_if_same(hidden.place.get(), hidden.scratch_name, was);
}

// Removes the folders made, the deepest first, each while it is still empty and the one made,
// and the scratch folder with them.
void remove_made_folders(std::vector<MadeFolder>& made,
                         std::optional<LinuxOpenFolder::Hidden>& hidden) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat was {};
    was.st_dev = it->device;
    was.st_ino = it->inode;
    struct stat there {};
    if (::fstatat(it->parent.get(), it->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISDIR(there.st_mode) || !same_inode(there, was)) break;
    if (::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  made.clear();
  if (hidden) remove_scratch(*hidden);
  hidden.reset();
}

// The missing folder `name` below `at`, made out of sight: the first one of a walk in a new
// scratch folder of the agent's in `at` (noted in `hidden`), a deeper one in the folder made
// above it. Noted in `made`.
Result<Descriptor> make_hidden_child(int at, const std::string& name, const std::string& shown,
                                     std::vector<MadeFolder>& made,
                                     std::optional<LinuxOpenFolder::Hidden>& hidden) {
  struct stat above {};
  if (::fstat(at, &above) != 0) return os_failure();
  int into = at;
  if (!hidden) {
    std::string scratch = scratch_name();
    auto holder = make_private(at, scratch, shown + " (its scratch folder)");
    if (!holder) return fail(holder.error());
    hidden = LinuxOpenFolder::Hidden{std::move(holder->fd), holder->st.st_dev, holder->st.st_ino,
                                     scratch, Descriptor(::fcntl(at, F_DUPFD_CLOEXEC, 0))};
    into = hidden->scratch.get();
  }
  auto child = make_like(into, name, above, shown);
  if (!child) return fail(child.error());
  made.push_back(MadeFolder{Descriptor(::fcntl(into, F_DUPFD_CLOEXEC, 0)), name, child->st.st_dev,
                            child->st.st_ino});
  return std::move(child->fd);
}
}  // namespace

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::file;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

Status check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("\"" + name + "\" is not a file name");
  }
  return {};
}

Result<EntryFacts> facts_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure();
  EntryFacts facts;
  facts.kind = kind_of_mode(st.st_mode);
  facts.volume = static_cast<uint64_t>(st.st_dev);
  facts.file_id = static_cast<uint64_t>(st.st_ino);
  facts.owner = std::to_string(st.st_uid);
  facts.group = std::to_string(st.st_gid);
  facts.permissions = st.st_mode & 07777;
  facts.links = static_cast<uint64_t>(st.st_nlink);
  facts.size = static_cast<uint64_t>(st.st_size);
  return facts;
}

Result<LinuxOpenFolder*> linux_folder(OpenFolder& folder) {
  auto* opened = dynamic_cast<LinuxOpenFolder*>(&folder);
  if (opened == nullptr) return fail("the folder was not opened by this system's backend");
  return opened;
}

Result<LinuxOpenEntry*> linux_entry(OpenEntry& file) {
  auto* opened = dynamic_cast<LinuxOpenEntry*>(&file);
  if (opened == nullptr) return fail("the file was not opened by this system's backend");
  return opened;
}

Result<std::string> LinuxOpenFolder::real_path() {
  std::string link = "/proc/self/fd/" + std::to_string(fd());
  std::string target(4096, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return os_failure();
  if (static_cast<std::size_t>(length) == target.size()) return fail(path_ + ": path too long");
  target.resize(static_cast<std::size_t>(length));
  return target;
}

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

Status LinuxOpenFolder::put_made_in_place() {
  if (!hidden || made.empty()) return {};
  MadeFolder& top = made.front();
  if (::renameat2(hidden->scratch.get(), top.name.c_str(), hidden->place.get(), top.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return fail(path_ + ": " + last_os_error());
  }
  top.parent = Descriptor(::fcntl(hidden->place.get(), F_DUPFD_CLOEXEC, 0));
  remove_scratch(*hidden);
  hidden.reset();
  return {};
}

void LinuxOpenFolder::remove_made() {
  remove_made_folders(made, hidden);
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
  std::vector<MadeFolder> made;
  std::optional<LinuxOpenFolder::Hidden> hidden;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    shown += "/" + name;
    if (name == "." || name == "..") {
      remove_made_folders(made, hidden);
      return fail(path + " has a \".\" or \"..\" component");
    }
    auto child = open_child(at.get(), name, shown);
    bool missing = !child && ::faccessat(at.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
                   errno == ENOENT;
    if (missing && way == FolderWay::no_links_make) {
      child = make_hidden_child(at.get(), name, shown, made, hidden);
    }
    if (!child) {
      remove_made_folders(made, hidden);
      return fail(child.error());
    }
    at = std::move(*child);
  }
  auto opened = std::make_unique<LinuxOpenFolder>(path, std::move(at));
  opened->made = std::move(made);
  opened->hidden = std::move(hidden);
  return opened;
}

Status rename_between(OpenFolder& from, const std::string& name, OpenFolder& to,
                      const std::string& to_name) {
  auto source = linux_folder(from);
  auto target = linux_folder(to);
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

Status remove_in(OpenFolder& folder, const std::string& name) {
  auto opened = linux_folder(folder);
  if (!opened) return fail(opened.error());
  if (Status named = check_name(name); !named) return named;
  if (::unlinkat((*opened)->fd(), name.c_str(), 0) != 0) return os_failure();
  return {};
}

Result<std::unique_ptr<OpenFolder>> open_child_in(OpenFolder& parent, const std::string& name,
                                                  bool make) {
  auto held = linux_folder(parent);
  if (!held) return fail(held.error());
  if (Status named = check_name(name); !named) return fail(named.error());
  std::string shown = parent.path() + "/" + name;
  if (make && ::mkdirat((*held)->fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(shown + ": " + last_os_error());
  }
  auto child = open_child((*held)->fd(), name, shown);
  if (!child) return fail(child.error());
  return std::make_unique<LinuxOpenFolder>(shown, std::move(*child));
}

Status check_private_in(OpenFolder& folder) {
  auto facts = folder.facts();
  if (!facts) return fail(facts.error());
  if (facts->owner != running_owner()) return fail("is owned by another user");
  if ((facts->permissions & (S_IWGRP | S_IWOTH)) != 0) return fail("can be written by other users");
  return {};
}

std::string running_owner() {
  return std::to_string(::geteuid());
}

}  // namespace brevant::platform
