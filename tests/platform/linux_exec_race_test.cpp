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
    std::optional<ProcessStart> found = lookup_new_process(static_cast<uint32_t>(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!found || found->command_line.empty()) continue;
    bool own_line = found->command_line == "sleep 7";
    bool own_image = found->path == sleep_path;
    if (own_line != own_image) ++mixed;
    if (own_line && own_image) ++complete;
    EXPECT_TRUE(found->path == sleep_path || found->path == own_path) << found->path;
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(complete, 0);  // the test did see switched processes
}

}  // namespace
}  // namespace brevant
