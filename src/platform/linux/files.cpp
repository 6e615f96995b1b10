/*
 * Carries out the file operations with direct system calls, and with std::filesystem for
 * whole-tree work and path handling. Most operations that open a file share one pattern: open
 * without waiting, check the opened descriptor rather than the name, then hold it in an owner that
 * closes it on every return. Failures travel back as text, made from errno at once, before another
 * call can overwrite it. The object behind the interface has no fields of its own here; what lasts
 * between calls is on disk or in a lock object given to the caller.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/filetime.h"
#include "platform/linux/backend.h"
#include "platform/open_folders.h"

namespace brevant::platform::linux_backend {
namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::file;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

// Call it straight after the failing call: it reads errno, which any later call may change.
std::unexpected<std::string> os_failure() {
  return fail(last_os_error());
}

// On Linux the filesystem library's error codes carry errno values, so both kinds of failure get
// the same wording.
std::unexpected<std::string> code_failure(const std::error_code& error) {
  return fail(os_error_text(error.value()));
}

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1 behind, so the destructor closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status write_whole(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered; the loop goes on from the first byte not yet
    // taken. An interruption before any byte was written is simply tried again.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the bytes into a file opened with `mode` (O_TRUNC or O_APPEND), made owner-only when
// missing; a link in its place, or anything but a regular file, is refused.
Status write_to_file(const std::string& path, int mode, std::string_view bytes, bool sync) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader; it fails at once instead.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | mode;
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return os_failure();
  struct stat st {};
  // Asked of the descriptor, so the answer is about the very file that gets written, even if the
  // name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  if (auto written = write_whole(fd.get(), bytes); !written) return written;
  if (sync && ::fsync(fd.get()) != 0) return os_failure();
  // Closed by hand because some file systems report a failed write only here. Released first, so
  // the destructor does not close the same number a second time, when it may already belong to
  // another file.
  if (::close(fd.release()) != 0) return os_failure();
  return {};
}

Status copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    // Zero bytes means the end of the file, the only way out with success.
    if (n == 0) return {};
    if (auto written = write_whole(to, std::string_view(buffer, static_cast<std::size_t>(n)));
        !written)
      return written;
  }
}

// Opens a file for reading without waiting on a FIFO or device, and keeps it only when it is
// a regular file. `no_follow` refuses a symbolic link in the file's place.
// `missing` (when given) tells a file that is not there from other failures.
Result<int> open_regular(const std::string& path, bool no_follow, bool* missing = nullptr) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    // Kept aside because it is looked at several times below.
    int error = errno;
    // ENOTDIR counts as missing too: a parent in the path is a file, so nothing can exist beneath
    // it.
    if (missing != nullptr) *missing = error == ENOENT || error == ENOTDIR;
    if (error == ELOOP && no_follow) return fail("is a symbolic link");
    return fail(os_error_text(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  // From here on the caller owns the descriptor and must close it; the callers wrap it in an Fd
  // right away.
  return fd.release();
}

// Reads from `offset` until the end of the file or `max` bytes.
Result<std::string> read_from(int fd, uint64_t offset, std::size_t max) {
  constexpr std::size_t kChunk = 65536;
  std::string out;
  while (out.size() < max) {
    const std::size_t have = out.size();
    // The last request shrinks to what is left: with a `max` of 100000, the first asks for 65536
    // bytes and the second, if that one was filled, for 34464.
    const std::size_t want = std::min(kChunk, max - have);
    ssize_t n = 0;
    int error = 0;
    // Straight into the string, past what it holds, without filling that room first.
    out.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      n = ::pread(fd, data + have, want, static_cast<off_t>(offset + have));
      // Saved inside the callback, as the string's own work after it could change errno.
      error = errno;
      // The length returned becomes the string's size, so a short read, an error or the end of the
      // file leaves no unfilled bytes in it.
      return have + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0) {
      if (error == EINTR) continue;
      return fail(os_error_text(error));
    }
    // The file may end before `max`; what was read so far is then the whole answer.
    if (n == 0) break;
  }
  return out;
}

// A file or folder is private when it belongs to the running user and no one else may write
// to it.
Status check_private_stat(const struct stat& st) {
  // Compared with the effective user id, the one the system uses for the process's own file
  // access.
  if (st.st_uid != ::geteuid()) return fail("is owned by another user");
  // Only write bits count: 0644 passes although others can read it, while 0664 is refused for its
  // group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("can be written by other users");
  return {};
}

// Opens (creating it owner-only) a file to lock, never through a link and never waiting on a
// FIFO; anything but a regular file is refused. `st` receives what was opened.
Result<int> open_lock_file(const std::string& path, struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail("is a symbolic link");
    return os_failure();
  }
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  return fd.release();
}

class LinuxFileLock final : public FileLock {
 public:
  // Takes over a descriptor that is already locked; the lock lasts as long as this object.
  explicit LinuxFileLock(int fd) : fd_(fd) {}
  ~LinuxFileLock() override { ::close(fd_); }  // closing releases the flock

 private:
  int fd_;
};

class LinuxFiles final : public FilesThroughOpenFolders {
 public:
  Result<FileInfo> stat(const std::string& path, bool follow) override {
    struct statx sx {};
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      // A path that is not there is an answer, not a failure: the caller gets a FileInfo with its
      // default values.
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return os_failure();
    }
    FileInfo info;
    info.kind = kind_of(sx.stx_mode);
    info.size = sx.stx_size;
    info.modified = filetime_from_unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Not every file system records a creation time; without the bit in the mask the field keeps
    // its default.
    if (sx.stx_mask & STATX_BTIME)
      info.created = filetime_from_unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    // Read-only means that nobody has a write bit: 0444 is, 0464 is not. It says nothing of
    // whether this user may write.
    info.read_only = (sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    info.permissions = sx.stx_mode & 07777;
    return info;
  }

  Result<std::string> read_file(const std::string& path) override {
    auto opened = open_regular(path, false);
    if (!opened) return fail(opened.error());
    Fd fd(*opened);
    // The limit is the longest possible string, so in practice only the end of the file stops the
    // read.
    return read_from(fd.get(), 0, std::string().max_size());
  }

  Result<std::string> read_range(const std::string& path, uint64_t offset,
                                 std::size_t max) override {
    auto opened = open_regular(path, false);
    if (!opened) return fail(opened.error());
    Fd fd(*opened);
    return read_from(fd.get(), offset, max);
  }

  Result<std::optional<std::string>> read_file_no_follow(const std::string& path, std::size_t max,
                                                         bool tail) override {
    bool missing = false;
    auto opened = open_regular(path, true, &missing);
    if (!opened) {
      // Success holding an empty optional means "no such file", which callers can tell from an
      // empty file and from an error.
      if (missing) return std::optional<std::string>();
      return fail(opened.error());
    }
    Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure();
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    if (size > max) {
      if (!tail) return fail("is larger than " + std::to_string(max) + " bytes");
      // Keeps the end of the file: at 1000 bytes with a `max` of 300, reading starts at 700.
      // Should the file grow after the size was taken, the read still stops at `max` bytes.
      offset = size - max;
    }
    auto bytes = read_from(fd.get(), offset, max);
    if (!bytes) return fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  }

  // O_TRUNC empties the file at the open, so a failure after that leaves it with only part of the
  // new bytes.
  Status write_file(const std::string& path, std::string_view bytes, bool sync) override {
    return write_to_file(path, O_TRUNC, bytes, sync);
  }

  // O_APPEND makes the system place each write at the current end, even when another process is
  // appending as well.
  Status append_file(const std::string& path, std::string_view bytes) override {
    return write_to_file(path, O_APPEND, bytes, false);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure();
    return {};
  }

  // A rename or a new name is kept in the folder, not in the file, so it takes this sync to make
  // it last through a power loss.
  Status sync_folder(const std::string& path) override {
    // An empty path, as left by a bare file name with no folder part, stands for the current
    // folder.
    Fd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return os_failure();
    if (::fsync(fd.get()) != 0) return os_failure();
    return {};
  }

  Status sync_file(const std::string& path) override {
    // A descriptor opened for reading is enough for fsync, which flushes the file's data whoever
    // wrote it.
    auto fd = open_regular(path, true);
    if (!fd) return fail(fd.error());
    Fd owned(*fd);
    if (::fsync(owned.get()) != 0) return os_failure();
    return {};
  }

  // Passes when the path is missing or is not a folder; only an existing folder is judged. A link
  // is followed, so its target is what counts.
  Status check_private_folder(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return os_failure();
    }
    if (!S_ISDIR(st.st_mode)) return {};
    return check_private_stat(st);
  }

  Status copy_file(const std::string& from, const std::string& to) override {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return code_failure(error);
    return {};
  }

  Status remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_failure();
    return {};
  }

  Status remove_tree(const std::string& path) override {
    std::error_code error;
    // A path that does not exist is no error for remove_all, so removing a tree twice succeeds.
    std::filesystem::remove_all(path, error);
    if (error) return code_failure(error);
    return {};
  }

  Status create_directories(const std::string& path, bool owner_only) override {
    if (path.empty()) return {};
    mode_t mode = owner_only ? 0700 : 0755;
    // Walk the components so every folder created here gets the mode.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
      // Searching from `pos + 1` steps over a leading slash: "/a/b" gives "/a" and then, with no
      // slash left, the whole path.
      pos = path.find('/', pos + 1);
      std::string part = path.substr(0, pos);
      if (part.empty()) continue;
      // A component that exists already keeps the mode it has. EEXIST also comes back for a plain
      // file, which is why the finished path is checked below.
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return os_failure();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_failure();
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
  }

  Result<std::vector<DirEntry>> list_directory(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_failure();
    std::vector<DirEntry> out;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      FileKind kind = FileKind::other;
      switch (entry->d_type) {
        case DT_REG:
          kind = FileKind::file;
          break;
        case DT_DIR:
          kind = FileKind::directory;
          break;
        case DT_LNK:
          kind = FileKind::symlink;
          break;
        // Some file systems leave the type out of the listing, so the entry itself is asked,
        // without following a link. If that fails, for instance because it was just removed, it is
        // listed as `other`.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            kind = kind_of(st.st_mode);
          }
          break;
        }
        default:
          break;
      }
      out.push_back(DirEntry{std::string(name), kind});
    }
    ::closedir(dir);
    return out;
  }

  Status set_read_only(const std::string& path, bool read_only) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_failure();
    mode_t mode = st.st_mode & 07777;
    // Not an exact undo: 0664 becomes 0444, and clearing read-only gives 0644, since only the
    // owner gets the write bit back.
    mode = read_only ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) return os_failure();
    return {};
  }

  Status set_owner_only(const std::string& path) override {
    // Changed through the opened file: a link swapped in after a look by name is not followed.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ELOOP) return fail("is a symbolic link");
      return os_failure();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure();
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    if (::fchmod(fd.get(), 0600) != 0) return os_failure();
    return {};
  }

  Status copy_permissions(const std::string& model, const std::string& path) override {
    struct stat st {};
    if (::stat(model.c_str(), &st) != 0) return os_failure();
    // Copies the permission bits together with set-user-id, set-group-id and sticky, but not the
    // owner. Links are followed on both sides.
    if (::chmod(path.c_str(), st.st_mode & 07777) != 0) return os_failure();
    return {};
  }

  Result<std::string> read_link(const std::string& path) override {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return code_failure(error);
    return target.string();
  }

  Result<std::string> full_path(const std::string& path) override {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error) return code_failure(error);
    // Works on the text alone, so the path need not exist; ".." after a link drops the link's name
    // instead of going to its target's parent.
    return full.lexically_normal().string();
  }

  // The flag makes the check for an existing target and the rename one step, so no other process
  // can slip a file in between.
  Status rename_no_replace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // File systems without the flag: a hard link refuses an existing target just the same.
    if (errno != EINVAL && errno != ENOSYS) return os_failure();
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // away again, so a failure leaves things as they were.
    if (::link(from.c_str(), to.c_str()) != 0) return os_failure();
    if (::unlink(from.c_str()) != 0) {
      // Built before the cleanup, whose own result would replace errno.
      Status failed = os_failure();
      ::unlink(to.c_str());
      return failed;
    }
    return {};
  }

  Status copy_file_exclusive(const std::string& from, const std::string& to) override {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return os_failure();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return os_failure();
    // O_EXCL fails when anything has the target name, even a dangling link. The source's
    // permission bits are asked for, less those the process's umask takes away.
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (target.get() < 0) return os_failure();
    Status copied = copy_bytes(source.get(), target.get());
    // Each step runs only if the ones before it succeeded, so the first error is the one reported.
    if (copied && ::fsync(target.get()) != 0) copied = os_failure();
    if (copied && ::close(target.release()) != 0) copied = os_failure();
    if (!copied) ::unlink(to.c_str());  // only this call created it
    return copied;
  }

  Status remove_empty_folder(const std::string& path) override {
    // rmdir refuses a folder that still has entries, so nothing inside can be lost.
    if (::rmdir(path.c_str()) != 0) return os_failure();
    return {};
  }

  Result<std::unique_ptr<FileLock>> lock_file(const std::string& path) override {
    struct stat st {};
    auto opened = open_lock_file(path, st);
    if (!opened) return fail(opened.error());
    Fd fd(*opened);
    // Waits until the holder lets go; the O_NONBLOCK given at the open does not affect flock. A
    // signal may interrupt the wait, which then starts again.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return os_failure();
    }
    return std::make_unique<LinuxFileLock>(fd.release());
  }

  // Has three outcomes: a lock, a null pointer inside a success when someone else holds it, and an
  // error. Callers must test the pointer as well as the result.
  Result<std::unique_ptr<FileLock>> try_lock_private_file(const std::string& path) override {
    struct stat st {};
    auto opened = open_lock_file(path, st);
    if (!opened) return fail(opened.error());
    Fd fd(*opened);
    // Checked before locking, so a file that belongs to or can be written by others is never held.
    if (auto mine = check_private_stat(st); !mine) return fail(mine.error());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::unique_ptr<FileLock>();
      if (errno != EINTR) return os_failure();
    }
    return std::make_unique<LinuxFileLock>(fd.release());
  }

  Status keep_program_file(const std::string& program, const std::string& old) override {
    // A second name for the running version; the program path keeps it until the new file is
    // renamed over it.
    if (::link(program.c_str(), old.c_str()) != 0) return os_failure();
    return {};
  }
};

}  // namespace

FileSystem& files() {
  // Never deleted, so file work done during program exit still finds it; the first call makes it,
  // even with several threads calling at once.
  static LinuxFiles* const instance = new LinuxFiles;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
