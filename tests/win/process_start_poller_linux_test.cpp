// The start poller on Linux's own /proc, with a real child of this process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <thread>

#include "support/temp_folder.h"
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

// The first process made after the poller began, whose maker has ended since, has that maker in
// the lineage: the pass that finds it reads its record of making before the lineage takes it.
TEST(PollerOnLinux, TheLineageHasTheMakerOfTheFirstProcessMade) {
  auto lineage = std::make_shared<ProcessLineage>();
  ProcessStartPoller poller(lineage);
  auto [jobs, starts] = make_channel<ProcessStart>();
  poller.pass(jobs);  // a pass that finds nothing new, as most do
  testing::TempFolder dir;
  std::string line = "/bin/sleep 30.6 & echo $! >" + dir.file("id");
  char shell_program[] = "/bin/sh";
  char option[] = "-c";
  char* argv[] = {shell_program, option, line.data(), nullptr};
  pid_t shell = 0;
  ASSERT_EQ(posix_spawn(&shell, shell_program, nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(waitpid(shell, nullptr, 0), shell);
  pid_t sleeper = 0;
  std::ifstream(dir.file("id")) >> sleeper;
  ASSERT_GT(sleeper, 0);

  poller.pass(jobs);
  auto image = process_image_and_start(static_cast<uint32_t>(sleeper));
  std::optional<ProcessLineage::Maker> maker =
      lineage->maker_of(static_cast<uint32_t>(sleeper), image.start);
  kill(sleeper, SIGKILL);
  if (!platform::processes().take_forks()) GTEST_SKIP() << "no records of processes made here";
  ASSERT_TRUE(maker);
  EXPECT_EQ(maker->pid, static_cast<uint32_t>(shell));
}

}  // namespace
}  // namespace brevant
