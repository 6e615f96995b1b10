#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

void (*stop_handler)() = nullptr;

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// The program path given to exec, made absolute with its links followed. The kernel's own link
// to the running file follows that file when it is renamed, so an install that moved it aside
// would make it name the old file's place. A name of an open file ("/dev/fd/3") means nothing
// after the start. While another install is between its two renames the file is missing for a
// moment; its folder still tells where it belongs.
std::optional<std::string> started_program_path() {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string path = name;
  if (path.starts_with("/dev/") || path.starts_with("/proc/")) return std::nullopt;
  if (path.front() != '/') {
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) return std::nullopt;
    path = std::string(folder) + "/" + path;
  }
  if (std::optional<std::string> whole = resolved(path)) return whole;
  std::size_t cut = path.rfind('/');
  std::optional<std::string> folder = resolved(path.substr(0, cut == 0 ? 1 : cut));
  if (!folder) return std::nullopt;
  return (*folder == "/" ? "" : *folder) + path.substr(cut);
}

extern "C" void on_stop_signal(int) {
  if (stop_handler != nullptr) stop_handler();
}

class LinuxSystem final : public System {
 public:
  std::string_view system_word() override { return "linux"; }
  char path_separator() override { return '/'; }
  std::string_view default_program_data() override { return "/var/lib"; }
  uint32_t own_pid() override { return static_cast<uint32_t>(getpid()); }
  std::optional<std::string> own_path() override {
    if (std::optional<std::string> started = started_program_path()) return started;
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  std::optional<std::string> running_program_file() override { return "/proc/self/exe"; }
  bool is_administrator() override { return geteuid() == 0; }
  void install_stop_handler(void (*handler)()) override {
    stop_handler = handler;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    // A console that went away is no stop request: a closed standard output must not end the
    // agent, whose writes then simply fail.
    signal(SIGPIPE, SIG_IGN);
  }
  bool prepare_standard_streams() override {
    ::signal(SIGPIPE, SIG_IGN);
    bool output_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      if (fd == 1) output_closed = true;
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
    return output_closed;
  }
  void set_thread_name(std::string_view name) override {
    // Linux keeps 15 bytes; cut at a character boundary.
    std::size_t n = name.size() < 15 ? name.size() : 15;
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    pthread_setname_np(pthread_self(), std::string(name.substr(0, n)).c_str());
  }
};

}  // namespace

System& system() {
  static LinuxSystem* const instance = new LinuxSystem;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
