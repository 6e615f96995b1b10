// The child that mounts the tracing file system is forked from a process with many threads, so it
// makes system calls only (no allocation, no lock) and ends with _exit.
#include "platform/linux/tracepoint_ids.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/kernel_numbers.h"
#include "platform/linux/whole_file.h"

namespace brevant::platform::linux_backend {
namespace {

// Where machines mount the tracing file system. Its older place in debugfs is never looked
// into: passing through debugfs's "tracing" folder makes the kernel mount the tracing file
// system there, in the machine's own mounts.
constexpr const char* kTracingFolder = "/sys/kernel/tracing";
// An id file holds a number and a line break.
constexpr std::size_t kIdLimit = 32;
// The child only mounts and reads one small file.
constexpr int kChildWaitMs = 2000;

std::string id_path(const char* folder, const std::string& group, const std::string& name) {
  return std::string(folder) + "/events/" + group + "/" + name + "/id";
}

// In the child: the id file's bytes written to `out`, then the end.
[[noreturn]] void read_in_own_mounts(const char* path, int out) {
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(1);
  // Private first, so the mount below cannot spread to the machine's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
  if (::mount("tracefs", kTracingFolder, "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    ::_exit(1);
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) ::_exit(1);
  char bytes[kIdLimit];
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n <= 0 || ::write(out, bytes, static_cast<std::size_t>(n)) != n) ::_exit(1);
  ::_exit(0);
}

// The id file read by a child in a mount namespace of its own; nothing when it could not.
std::optional<std::string> read_mounted_apart(const std::string& path) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    read_in_own_mounts(path.c_str(), ends[1]);
  }
  ::close(ends[1]);
  std::optional<std::string> text;
  if (child > 0) {
    pollfd ready{ends[0], POLLIN, 0};
    if (::poll(&ready, 1, kChildWaitMs) == 1) text = read_whole(ends[0], kIdLimit);
    ::kill(child, SIGKILL);  // ended already, unless it hangs
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(ends[0]);
  return text;
}

}  // namespace

std::optional<uint64_t> tracepoint_id(const std::string& group, const std::string& name) {
  std::string path = id_path(kTracingFolder, group, name);
  // Where the machine mounted it already, read there; else mounted for a child alone.
  std::optional<std::string> text = read_whole_file(path, kIdLimit);
  if (!text) text = read_mounted_apart(path);
  if (!text) return std::nullopt;
  return kernel_number<uint64_t>(*text);
}

}  // namespace brevant::platform::linux_backend
