// `run` on a machine where debugfs is mounted and the tracing file system is not: the agent reads
// its tracepoints without leaving a mount behind. The case makes a mount namespace of its own
// (inside its PID namespace, see tests/CMakeLists.txt), so the mounts it makes and looks at are
// the test's alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/running_agent.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::RunningAgent;
using testing::TempFolder;

constexpr const char* kDebugFolder = "/sys/kernel/debug";
constexpr const char* kTracingFolder = "/sys/kernel/tracing";
constexpr const char* kDebugTracingFolder = "/sys/kernel/debug/tracing";

std::string own_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool tracing_mounted() {
  return own_mounts().find(" - tracefs ") != std::string::npos;
}

class RunMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts are root's";
    // A mount namespace of the case's own, whose mounts reach no other.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own";
    }
    own_namespace_ = true;
    // Nothing at the tracing file system's own place; debugfs at its place.
    while (::umount2(kDebugTracingFolder, MNT_DETACH) == 0) {
    }
    while (::umount2(kTracingFolder, MNT_DETACH) == 0) {
    }
    if (own_mounts().find(" /sys/kernel/debug ") == std::string::npos) {
      ASSERT_EQ(::mount("debugfs", kDebugFolder, "debugfs", 0, nullptr), 0);
    }
    ASSERT_FALSE(tracing_mounted()) << own_mounts();
  }
  void TearDown() override {
    if (!own_namespace_) return;
    // The namespace ends with the case; its mounts are let go all the same.
    while (::umount2(kDebugTracingFolder, MNT_DETACH) == 0) {
    }
    (void)::umount2(kDebugFolder, MNT_DETACH);
  }

  TempFolder dir;
  bool own_namespace_ = false;
};

// The agent opens the exec tracepoint (which needs the tracing file system) and, once it has
// ended, no tracing file system is mounted in the namespace: not at its own place, and not in
// debugfs, where passing through its "tracing" folder would have the kernel mount one.
TEST_F(RunMounts, LeavesNoTracingFileSystemMounted) {
  {
    RunningAgent agent(std::vector<std::string>{"--state-dir", dir.path(), "run", "--mode",
                                                "report", "--update", "off"});
    ASSERT_TRUE(agent.wait_for_line("watching this machine")) << agent.err();
    std::optional<std::string> source = agent.wait_for_line("new processes are read from");
    ASSERT_TRUE(source) << agent.out();
    EXPECT_NE(source->find("exec tracepoint"), std::string::npos) << *source;
    EXPECT_EQ(agent.stop(SIGINT), 0);
  }
  EXPECT_FALSE(tracing_mounted()) << own_mounts();
}

}  // namespace
}  // namespace brevant
