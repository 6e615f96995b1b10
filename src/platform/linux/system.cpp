#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

void (*stop_handler)() = nullptr;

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
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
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
