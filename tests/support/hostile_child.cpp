#include "support/hostile_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/frozen_groups.h"

extern char** environ;

namespace brevant::testing {
namespace {

std::string shell_path() {
  return std::filesystem::canonical("/bin/sh").string();
}

// /proc/PID/stat; empty when the process is gone. A process that ends while its file is read
// makes the read fail, which the file buffer reports by throwing.
std::string stat_text(pid_t pid) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The parent pid in /proc/PID/stat, read after the name in parentheses.
std::optional<pid_t> parent_of(pid_t pid) {
  std::string text = stat_text(pid);
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

std::string exe_of(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : target.string();
}

}  // namespace

std::string HostileChild::shell_name() {
  return std::filesystem::path(shell_path()).filename().string();
}

HostileChild::HostileChild(std::string server_script) {
  std::string server = folder_.file("nginx");
  std::filesystem::copy_file(shell_path(), server);
  std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that its end takes along whatever its script started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> words = {server, "-c", std::move(server_script)};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A fork by another thread of this process (a watch session's holder process) while the copy
  // was open for writing holds it so for a moment: the kernel refuses to run it until then.
  int rc = ETXTBSY;
  for (int tries = 0; rc == ETXTBSY && tries < 1000; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    launched_ = std::chrono::steady_clock::now();
    rc = posix_spawn(&server_, server.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    throw std::runtime_error("spawn failed");
  }
  input_ = in[1];
}

HostileChild::~HostileChild() {
  // The look-alike and what its script started end first: ended before it, the shell would let
  // the look-alike run its next command, which would outlive it.
  kill(-server_, SIGKILL);
  // Paused, the shell may sit frozen, where only a thaw lets its SIGKILL take.
  if (shell_) end_process(*shell_);
  kill(-server_, SIGCONT);
  waitpid(server_, nullptr, 0);
  if (input_ >= 0) close(input_);
}

std::optional<pid_t> HostileChild::shell_pid(std::chrono::milliseconds limit,
                                             const std::string& exe) {
  if (shell_) return shell_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string shell = exe.empty() ? shell_path() : exe;
  do {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (parent_of(pid) == server_ && exe_of(pid) == shell) {
        shell_ = pid;
        return shell_;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<char> process_state(pid_t pid) {
  std::string text = stat_text(pid);
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  char state = text[close + 2];
  if (state == 'Z' || state == 'X') return std::nullopt;
  // A stop the agent holds as tracer ('t') is a stop all the same, and so is a freeze (shown as
  // 'D', or as 'S' once another process sent SIGCONT): the process runs nothing.
  if (state == 't' || in_frozen_cgroup(pid)) return 'T';
  return state;
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_state(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_state(pid) != state) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

bool wait_for_threads_to_end(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // The thread that holds pauses stays while a paused process is held (it makes nothing
      // of the libraries' own); it ends by itself once none is.
      if (name != "brevant-holds") ++others;
    }
    if (others == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace brevant::testing
