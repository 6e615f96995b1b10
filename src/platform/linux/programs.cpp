#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/linux/backend.h"

extern char** environ;

namespace brevant::platform::linux_backend {
namespace {

// A program file that is open for writing cannot be run ("text file busy"). A file just written
// (a downloaded update) stays open for a moment in every child another thread forks before that
// child switches to its own program, so such a start is tried again for about a second.
constexpr std::chrono::milliseconds kBusyRetryFor{1000};
constexpr std::chrono::milliseconds kBusyRetryPause{20};

// The read end of a child's output. Non-blocking underneath: a read waits in poll() on the
// pipe and on an event that `interrupt` raises, so another thread can always end the wait.
// The event stays raised once set, so every later wait ends at once too.
class LinuxOutputPipe final : public OutputPipe {
 public:
  LinuxOutputPipe(int pipe_fd, int event_fd) : pipe_fd_(pipe_fd), event_fd_(event_fd) {}
  ~LinuxOutputPipe() override {
    ::close(pipe_fd_);
    ::close(event_fd_);
  }
  LinuxOutputPipe(const LinuxOutputPipe&) = delete;
  LinuxOutputPipe& operator=(const LinuxOutputPipe&) = delete;

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      if (interrupted_.load(std::memory_order_acquire)) return read_rest(buffer, size);
      ssize_t n = ::read(pipe_fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(last_os_error());
      pollfd waits[2] = {{pipe_fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return fail(last_os_error());
    }
  }

  void interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
  }

 private:
  // After an interrupt: what the pipe held at that moment, and no more, so a program that
  // keeps writing into it cannot hold the reader either.
  Result<std::size_t> read_rest(char* buffer, std::size_t size) {
    if (!rest_) {
      int held = 0;
      rest_ = ::ioctl(pipe_fd_, FIONREAD, &held) == 0 && held > 0 ? std::size_t(held) : 0;
    }
    if (*rest_ == 0) return 0;
    for (;;) {
      ssize_t n = ::read(pipe_fd_, buffer, size < *rest_ ? size : *rest_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(last_os_error());
      if (n <= 0) return 0;
      *rest_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

  int pipe_fd_;
  int event_fd_;
  std::atomic<bool> interrupted_{false};
  std::optional<std::size_t> rest_;  // only the reading thread touches it
};

uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128 + static_cast<uint32_t>(WTERMSIG(status));
  return 255;
}

// A child of this process. It stays a zombie until reaped, so its pid cannot be reused while
// this object may still signal it.
class LinuxChild final : public ChildProcess {
 public:
  explicit LinuxChild(pid_t pid) : pid_(pid) {}
  ~LinuxChild() override {
    if (!reaped_) poll();  // reap a child that has ended; a running one is left alone
  }
  LinuxChild(const LinuxChild&) = delete;
  LinuxChild& operator=(const LinuxChild&) = delete;

  ChildStatus poll() override {
    if (reaped_) return {ChildState::exited, exit_code_};
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == 0) return {ChildState::running, 0};
      if (got == pid_) {
        reap(status);
        return {ChildState::exited, exit_code_};
      }
      if (errno != EINTR) return {ChildState::failed, 0};
    }
  }

  // The exit code cannot be chosen on Linux: the child ends by SIGKILL, and with it every
  // program it started in its process group, so a hung program's own children do not live on.
  // Until the child is reaped its group id cannot be taken by another group.
  bool terminate(uint32_t) override {
    if (reaped_) return false;
    bool group = ::kill(-pid_, SIGKILL) == 0;
    return ::kill(pid_, SIGKILL) == 0 || group;
  }

  void wait() override {
    while (!reaped_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, 0);
      if (got == pid_) {
        reap(status);
      } else if (errno != EINTR) {
        return;
      }
    }
  }

 private:
  void reap(int status) {
    reaped_ = true;
    exit_code_ = exit_code_of(status);
  }

  pid_t pid_;
  bool reaped_ = false;
  uint32_t exit_code_ = 0;
};

// Closes the descriptors it holds unless released.
struct Fds {
  int values[3] = {-1, -1, -1};
  ~Fds() {
    for (int fd : values) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Spawn settings: a clean signal state, so the child does not inherit what the agent ignores
// or blocks.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // A process group of its own, which ending the program ends whole.
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// posix_spawnp, tried again while the program file is busy.
int spawn_when_not_busy(pid_t& pid, const std::string& program, const SpawnSettings& spawn,
                        char* const argv[]) {
  const auto give_up = std::chrono::steady_clock::now() + kBusyRetryFor;
  for (;;) {
    int error = ::posix_spawnp(&pid, program.c_str(), &spawn.actions_, &spawn.attr_, argv, environ);
    if (error != ETXTBSY || std::chrono::steady_clock::now() >= give_up) return error;
    std::this_thread::sleep_for(kBusyRetryPause);
  }
}

class LinuxPrograms final : public Programs {
 public:
  Result<StartedProgram> start_hidden(const std::vector<std::string>& words) override {
    if (words.empty() || words[0].empty()) return fail("no program to start");
    Fds fds;  // read end, write end, event
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error());
    fds.values[0] = pipe_fds[0];
    fds.values[1] = pipe_fds[1];
    fds.values[2] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fds.values[2] < 0) return fail(last_os_error());
    // Only the agent's end is non-blocking; the child's end is a description of its own.
    int flags = ::fcntl(pipe_fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(pipe_fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
      return fail(last_os_error());
    }

    // Standard input from the null device, output to the pipe, errors discarded, and no other
    // descriptor of the agent carried over (they are close-on-exec as well).
    SpawnSettings spawn;
    posix_spawn_file_actions_addopen(&spawn.actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions_, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&spawn.actions_, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3);

    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    // A bare name is looked up on PATH; a name with a slash is used as it is.
    pid_t pid = 0;
    int error = spawn_when_not_busy(pid, words[0], spawn, argv.data());
    if (error != 0) return fail(os_error_text(error));

    ::close(std::exchange(fds.values[1], -1));  // only the child writes
    StartedProgram started;
    started.process = std::make_unique<LinuxChild>(pid);
    started.output = std::make_unique<LinuxOutputPipe>(std::exchange(fds.values[0], -1),
                                                       std::exchange(fds.values[2], -1));
    return started;
  }

  // A program that outlives the agent (the restart after an update): in a process group of its
  // own, with the agent's standard streams, never waited for.
  Status start_detached(const std::vector<std::string>& words) override {
    if (words.empty()) return fail(os_error_text(EINVAL));
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int error = ::posix_spawnp(&pid, words[0].c_str(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (error != 0) return fail(os_error_text(error));
    return {};
  }
};

}  // namespace

Programs& programs() {
  static LinuxPrograms* const instance = new LinuxPrograms;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
