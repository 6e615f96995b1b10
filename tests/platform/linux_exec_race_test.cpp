// A new process read while it switches to its own program: the image and the command line must
// come from the same program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "win/win.h"

namespace brevant {
namespace {

TEST(LinuxProcessLookup, AProgramSwitchDuringTheReadIsNeverMixedUp) {
  const std::string sleep_path = std::filesystem::canonical("/bin/sleep").string();
  const std::string own_path = std::filesystem::canonical("/proc/self/exe").string();
  int mixed = 0, complete = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Switch at a different moment each round, so some switches fall inside the read.
      for (int spin = 0; spin < (round % 50) * 200; ++spin) asm volatile("");
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("7"), nullptr};
      execv("/bin/sleep", argv);
      _exit(127);
    }
    // Looked up again while it is not set up, as the poller does (a loaded machine may run the
    // switch only later): every read is checked, and a round ends at the first complete one.
    for (int look = 0; look < 20; ++look) {
      std::optional<ProcessStart> found = lookup_new_process(static_cast<uint32_t>(pid));
      if (!found || found->command_line.empty()) continue;
      bool own_line = found->command_line == "sleep 7";
      bool own_image = found->path == sleep_path;
      EXPECT_TRUE(found->path == sleep_path || found->path == own_path) << found->path;
      if (own_line != own_image) ++mixed;
      if (own_line && own_image) {
        ++complete;
        break;
      }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(complete, 0);  // the test did see switched processes
}

}  // namespace
}  // namespace brevant
