// No file, socket or pipe of a running agent reaches a program it starts: every descriptor but
// the standard streams is close-on-exec, as the kernel reports it in /proc/<pid>/fdinfo. Report
// mode acts on nothing, so no PID namespace of its own is needed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/enrolled_run_support.h"
#include "support/full_listener.h"
#include "support/running_agent.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using namespace brevant::testing;
namespace fs = std::filesystem;

constexpr unsigned long kCloseOnExec = 02000000;  // O_CLOEXEC in the "flags" line, octal

// The descriptors above 2 of a process that are not close-on-exec, each with what it opens.
std::vector<std::string> inherited_descriptors(pid_t pid) {
  std::vector<std::string> found;
  std::string folder = "/proc/" + std::to_string(pid);
  for (const auto& entry : fs::directory_iterator(folder + "/fdinfo")) {
    std::string fd = entry.path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & kCloseOnExec) != 0) break;
      std::error_code error;
      found.push_back(fd + " -> " + fs::read_symlink(folder + "/fd/" + fd, error).string());
    }
  }
  return found;
}

// How many descriptors of the process open something whose name starts with `kind`.
std::size_t descriptors_of(pid_t pid, std::string_view kind) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    count += fs::read_symlink(entry.path(), error).string().starts_with(kind) ? 1 : 0;
  }
  return count;
}

TEST(AgentDescriptors, AllButTheStandardStreamsAreCloseOnExec) {
  // A standalone agent with its threads and state files at work.
  {
    TempFolder dir;
    RunningAgent agent({"--state-dir", dir.path(), "run", "--mode", "report", "--update", "off"});
    std::this_thread::sleep_for(3s);
    EXPECT_GT(descriptors_of(agent.pid(), ""), 3u);
    EXPECT_EQ(inherited_descriptors(agent.pid()), std::vector<std::string>{});
    EXPECT_EQ(agent.stop(SIGTERM), 0);
  }
  // An enrolled one with a request to the service open.
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "the system here does not let a listener's queue fill";
  TempFolder dir;
  auto agent = agent_waiting_on(listener, dir);
  ASSERT_NE(agent, nullptr) << "the first report never went out";
  EXPECT_GE(descriptors_of(agent->pid(), "socket:"), 1u);
  EXPECT_EQ(inherited_descriptors(agent->pid()), std::vector<std::string>{});
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace brevant
