#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/task_records.h"

namespace brevant::platform::linux_backend {
namespace {

// Root may watch every processor; elsewhere the kernel may refuse, and the reader then takes
// the task counts, which its own tests cover.
bool watched(TaskRecords& records) {
  if (records.written()) return true;
  if (::geteuid() == 0) ADD_FAILURE() << "root could not watch the task records";
  return false;
}

// Every task made and every task ended moves the total, at once: the kernel writes the record
// before the call that made or ended the task returns.
TEST(LinuxTaskRecords, EveryTaskMadeOrEndedMovesTheTotalAtOnce) {
  TaskRecords records;
  if (!watched(records)) GTEST_SKIP() << "the kernel refuses to let this user watch the tasks";
  for (int round = 0; round < 20; ++round) {
    uint64_t before = records.written().value_or(0);
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    uint64_t made = records.written().value_or(0);
    EXPECT_GT(made, before) << round;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_GT(records.written().value_or(0), made) << round;
  }
}

// A program the agent starts must not hold the kernel's event descriptors.
TEST(LinuxTaskRecords, TheDescriptorsCloseOnExec) {
  TaskRecords records;
  if (!watched(records)) GTEST_SKIP() << "the kernel refuses to let this user watch the tasks";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target != "anon_inode:[perf_event]") continue;
    ++seen;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace brevant::platform::linux_backend
