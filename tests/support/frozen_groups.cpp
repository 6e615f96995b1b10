#include "support/frozen_groups.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/linux/pause_freezer.h"
#include "watch/state/watch_state.h"

namespace brevant::testing {
namespace {

using platform::linux_backend::FreezerMount;

// How many times removing the cgroups is tried, 10 ms apart, while their processes end.
constexpr int kRemoveTries = 200;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the cgroup is told to freeze. A v1 cgroup that holds a process waiting in vfork stays
// FREEZING, never FROZEN: that process cannot run before its child, which is frozen.
bool cgroup_frozen(const FreezerMount& mount, const std::string& cgroup) {
  std::string folder = mount.root + (cgroup == "/" ? "" : cgroup);
  if (mount.v1) {
    std::string state = file_text(folder + "/freezer.state");
    return state.starts_with("FROZEN") || state.starts_with("FREEZING");
  }
  return file_text(folder + "/cgroup.freeze").starts_with("1");
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

bool in_frozen_cgroup(pid_t pid) {
  for (const FreezerMount& mount : platform::linux_backend::freezer_mounts()) {
    auto cgroup = platform::linux_backend::cgroup_of(mount, static_cast<uint32_t>(pid));
    if (cgroup && *cgroup != "/" && cgroup_frozen(mount, *cgroup)) return true;
  }
  return false;
}

void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  for (const FreezerMount& mount : platform::linux_backend::freezer_mounts()) {
    auto cgroup = platform::linux_backend::cgroup_of(mount, static_cast<uint32_t>(pid));
    if (cgroup && *cgroup != "/" && cgroup_frozen(mount, *cgroup)) {
      write_file(mount.root + "/cgroup.procs", std::to_string(pid));
    }
  }
  ::kill(pid, SIGCONT);
}

void remove_pause_groups(const std::string& state_folder) {
  std::string name = pause_group_name(state_folder);
  for (const FreezerMount& mount : platform::linux_backend::freezer_mounts()) {
    std::string own = mount.root + "/" + name;
    std::string paused = own + "/paused";
    if (::access(own.c_str(), F_OK) != 0) continue;
    write_file(paused + (mount.v1 ? "/freezer.state" : "/cgroup.freeze"),
               mount.v1 ? "THAWED" : "0");
    for (const std::string& folder : {paused, own}) {
      std::istringstream pids(file_text(folder + "/cgroup.procs"));
      std::string pid;
      while (std::getline(pids, pid)) write_file(mount.root + "/cgroup.procs", pid);
    }
    // A process killed while frozen ends once thawed, but its cgroup stays busy until it is
    // reaped: as the first process of a PID namespace, the test reaps what ends under it.
    for (int tries = 0; tries < kRemoveTries; ++tries) {
      if (::getpid() == 1) {
        while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
        }
      }
      ::rmdir(paused.c_str());
      if (::rmdir(own.c_str()) == 0 || errno == ENOENT) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace brevant::testing
