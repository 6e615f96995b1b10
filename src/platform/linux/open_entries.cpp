// Files opened themselves: the file is reached as a path descriptor that follows no link and is
// checked to be a regular file before anything reads it (so no FIFO or device is ever opened),
// and every change of owner or mode goes through the descriptor, so it reaches the file that was
// checked and no other. A copy is made as an unnamed file (O_TMPFILE) that gets its owner, group
// and mode and is flushed before it takes its final name, so no partial copy ever bears it; it
// keeps no access list from its folder's default one.
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "platform/linux/backend.h"
#include "platform/linux/kernel_numbers.h"
#include "platform/linux/open_objects.h"
#include "platform/open_folders.h"

namespace brevant::platform::linux_backend {
namespace {

// What one sendfile call copies at most.
constexpr std::size_t kCopyChunk = 1 << 20;

std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

std::string self_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

Result<uint32_t> parse_id(const std::string& text) {
  uint32_t id = 0;
  if (!whole_number(text, id)) {
    return fail("\"" + text + "\" is not a user or group id");
  }
  return id;
}

std::string random_hex12() {
  unsigned char bytes[6] = {};
  (void)random().fill(bytes, sizeof bytes);
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// A regular file found by a path descriptor (O_PATH, no link followed): it reads nothing, so
// no holder of the file is asked to let go, and nothing that is not a regular file is opened.
class LinuxFoundEntry final : public FoundEntry {
 public:
  LinuxFoundEntry(Descriptor fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  Result<EntryFacts> facts() override { return facts_of(fd_.get()); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  Descriptor fd_;
  std::string name_;
};

// The path descriptor of `name`, checked to be a regular file.
Result<std::unique_ptr<LinuxFoundEntry>> find_regular(int folder, const std::string& name) {
  Descriptor path(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (path.get() < 0) return fail(name + ": " + last_os_error());
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return os_failure();
  if (S_ISLNK(st.st_mode)) return fail(name + " is a symbolic link");
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
  return std::make_unique<LinuxFoundEntry>(std::move(path), name);
}

// The found file opened again for reading through /proc: the same file, whatever is at its name
// now. Without `wait` a lease another process holds fails at once (EWOULDBLOCK, the holder asked
// to let go); with it the open waits until the kernel takes the lease away.
Result<Descriptor> open_regular(LinuxFoundEntry& found, bool wait) {
  int flags = O_RDONLY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK);
  Descriptor file(::open(self_fd_path(found.fd()).c_str(), flags));
  if (file.get() < 0) return fail(found.name() + ": " + last_os_error());
  struct stat st {};
  struct stat again {};
  if (::fstat(found.fd(), &st) != 0 || ::fstat(file.get(), &again) != 0) return os_failure();
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return fail(found.name() + " changed");
  return file;
}

// The signal a broken read lease sends: one the process ignores unless it asks for it, so a
// writer's open never ends the agent.
constexpr int kLeaseSignal = SIGURG;

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::atomic<bool> unnamed_files_allowed{true};

// The longest name a Linux file system takes, in bytes.
constexpr std::size_t kNameBytes = 255;
// What a temporary name adds to the final name: "." 12 hexadecimal digits ".tmp".
constexpr std::size_t kTemporaryTail = 1 + 12 + 4;

// The temporary name of a copy: the final name, cut (at a character's start when it is UTF-8)
// so that the whole fits the limit, then "." 12 random hexadecimal digits and ".tmp", the form
// the start-up sweep knows.
std::string temporary_name_for(std::string_view final_name) {
  std::size_t keep = std::min(final_name.size(), kNameBytes - kTemporaryTail);
  if (keep < final_name.size()) {
    while (keep > 1 && (static_cast<unsigned char>(final_name[keep]) & 0xC0) == 0x80) --keep;
  }
  return std::string(final_name.substr(0, keep)) + "." + random_hex12() + ".tmp";
}

// The access list a new file took from its folder's default one goes again, so the file has the
// access its owner, group and mode give and no more (a mode change later would widen the list's
// mask, and with it every entry of the list). A file system without access lists has none.
Status drop_inherited_access(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0) return {};
  if (errno == ENODATA || errno == EOPNOTSUPP) return {};
  return os_failure();
}

// A new file in the folder that bears no name, or a temporary one where unnamed files are not
// supported; either way without an access list taken from the folder.
Result<std::unique_ptr<LinuxOpenEntry>> make_new(int folder, const std::string& final_name) {
  if (unnamed_files_allowed.load()) {
    Descriptor unnamed(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (unnamed.get() >= 0) {
      if (Status dropped = drop_inherited_access(unnamed.get()); !dropped) {
        return fail(dropped.error());
      }
      return std::make_unique<LinuxOpenEntry>(std::move(unnamed));
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_failure();
  }
  std::string temporary = temporary_name_for(final_name);
  Descriptor named(::openat(folder, temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (named.get() < 0) return os_failure();
  if (Status dropped = drop_inherited_access(named.get()); !dropped) {
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return fail(dropped.error());
  }
  auto made = std::make_unique<LinuxOpenEntry>(std::move(named));
  made->temporary_name = std::move(temporary);
  return made;
}

Status sync_folder_fd(int folder) {
  Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0 || ::fsync(readable.get()) != 0) return os_failure();
  return {};
}

}  // namespace

void set_unnamed_files(bool allowed) {
  unnamed_files_allowed.store(allowed);
}

}  // namespace brevant::platform::linux_backend

// What the seam's header declares, for this backend.
namespace brevant::platform {
using namespace linux_backend;

Result<std::unique_ptr<FoundEntry>> find_entry_in(OpenFolder& folder, const std::string& name) {
  auto held = linux_folder(folder);
  if (!held) return fail(held.error());
  if (Status named = check_name(name); !named) return fail(named.error());
  auto found = find_regular((*held)->fd(), name);
  if (!found) return fail(found.error());
  return std::unique_ptr<FoundEntry>(std::move(*found));
}

Result<std::unique_ptr<OpenEntry>> open_found_of(FoundEntry& found, bool wait) {
  auto* mine = dynamic_cast<LinuxFoundEntry*>(&found);
  if (mine == nullptr) return fail("the file was not found by this system's backend");
  auto file = open_regular(*mine, wait);
  if (!file) return fail(file.error());
  return std::make_unique<LinuxOpenEntry>(std::move(*file));
}

Result<std::unique_ptr<OpenEntry>> open_entry_in(OpenFolder& folder, const std::string& name) {
  auto found = find_entry_in(folder, name);
  if (!found) return fail(found.error());
  return open_found_of(**found, false);
}

Result<bool> read_steady_of(OpenEntry& file, const std::function<Status()>& read) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  int fd = (*opened)->fd();
  struct stat before {};
  if (::fstat(fd, &before) != 0) return os_failure();
  // Granted only while no one has the file open for writing; a writer's open breaks it.
  bool leased = ::fcntl(fd, F_SETSIG, kLeaseSignal) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  Status done = read();
  bool kept = leased && ::fcntl(fd, F_GETLEASE) == F_RDLCK;
  if (leased) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (!done) return fail(done.error());
  struct stat after {};
  if (::fstat(fd, &after) != 0) return false;
  return kept && same_state(before, after);
}

Status set_permissions_of(OpenEntry& file, uint32_t bits) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  if (::fchmod((*opened)->fd(), bits & 07777) != 0) return os_failure();
  return {};
}

Status set_owner_of(OpenEntry& file, const std::string& owner, const std::string& group) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  auto uid = parse_id(owner);
  auto gid = parse_id(group);
  if (!uid || !gid) return fail(uid ? gid.error() : uid.error());
  if (::fchown((*opened)->fd(), *uid, *gid) != 0) return os_failure();
  return {};
}

Result<std::unique_ptr<OpenEntry>> new_entry_in(OpenFolder& folder, const std::string& final_name) {
  auto held = linux_folder(folder);
  if (!held) return fail(held.error());
  if (Status named = check_name(final_name); !named) return fail(named.error());
  Descriptor kept(::fcntl((*held)->fd(), F_DUPFD_CLOEXEC, 0));
  if (kept.get() < 0) return os_failure();
  auto made = make_new(kept.get(), final_name);
  if (!made) return fail(made.error());
  (*made)->folder = std::move(kept);
  (*made)->final_name = final_name;
  return std::unique_ptr<OpenEntry>(std::move(*made));
}

Result<std::string> read_entry_of(OpenEntry& file, uint64_t offset, std::size_t max) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  std::string bytes(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    ssize_t n =
        ::pread((*opened)->fd(), bytes.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Status copy_content_of(OpenEntry& from, OpenEntry& to) {
  auto source = linux_entry(from);
  auto target = linux_entry(to);
  if (!source || !target) return fail(source ? target.error() : source.error());
  off_t offset = 0;
  while (true) {
    ssize_t sent = ::sendfile((*target)->fd(), (*source)->fd(), &offset, kCopyChunk);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (sent == 0) return {};
  }
}

Status sync_entry_of(OpenEntry& file) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  if (::fsync((*opened)->fd()) != 0) return os_failure();
  return {};
}

Status name_entry_of(OpenEntry& file) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  LinuxOpenEntry& made = **opened;
  if (made.folder.get() < 0 || made.named) return fail("the file is not a new one");
  int folder = made.folder.get();
  const char* final_name = made.final_name.c_str();
  if (made.temporary_name.empty()) {
    // Linking an unnamed file through /proc needs no privilege and fails when the name is taken.
    if (::linkat(AT_FDCWD, self_fd_path(made.fd()).c_str(), folder, final_name,
                 AT_SYMLINK_FOLLOW) != 0) {
      return os_failure();
    }
  } else if (::renameat2(folder, made.temporary_name.c_str(), folder, final_name,
                         RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return os_failure();
    if (::linkat(folder, made.temporary_name.c_str(), folder, final_name, 0) != 0) {
      return os_failure();
    }
    (void)::unlinkat(folder, made.temporary_name.c_str(), 0);
  }
  made.named = true;
  return sync_folder_fd(folder);
}

Status discard_entry_of(OpenEntry& file) {
  auto opened = linux_entry(file);
  if (!opened) return fail(opened.error());
  LinuxOpenEntry& made = **opened;
  if (made.named || made.temporary_name.empty() || made.folder.get() < 0) return {};
  if (::unlinkat(made.folder.get(), made.temporary_name.c_str(), 0) != 0) return os_failure();
  made.temporary_name.clear();
  return {};
}

}  // namespace brevant::platform
