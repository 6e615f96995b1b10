// The start poller on Linux's own /proc, with a real child of this process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "win/win.h"

extern char** environ;

namespace brevant {
namespace {

// A real child of this process, seen by the running poller on Linux's /proc.
TEST(PollerOnLinux, SeesANewProcessWithItsPathAndCommandLine) {
  ProcessStartPoller poller;  // the first enumeration, before the child exists
  auto [jobs, starts] = make_channel<ProcessStart>();
  std::atomic<bool> stop{false};
  std::thread thread([&, &jobs = jobs] { poller.run(jobs, stop); });

  char program[] = "/bin/sleep";
  char argument[] = "30.5";
  char* argv[] = {program, argument, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);

  std::optional<ProcessStart> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto start = starts.recv_for(std::chrono::milliseconds(100));
    if (start && start->pid == static_cast<uint32_t>(child)) seen = start;
  }
  stop = true;
  thread.join();
  auto image = process_image_and_start(static_cast<uint32_t>(child));
  char own[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", own, sizeof own - 1), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, image.path);
  EXPECT_EQ(seen->name, "sleep");
  EXPECT_EQ(seen->start, image.start);
  EXPECT_EQ(seen->command_line, "/bin/sleep 30.5");
  EXPECT_EQ(seen->parent, static_cast<uint32_t>(getpid()));
  std::string own_path = own;
  EXPECT_EQ(seen->parent_name, own_path.substr(own_path.rfind('/') + 1));
}

}  // namespace
}  // namespace brevant
