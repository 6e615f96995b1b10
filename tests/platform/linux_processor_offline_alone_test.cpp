#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/task_records.h"

namespace brevant::platform::linux_backend {
namespace {

std::string online_file(int cpu) {
  return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
}

bool set_online(int cpu, bool online) {
  int fd = ::open(online_file(cpu).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, online ? "1" : "0", 1) == 1;
  ::close(fd);
  return written;
}

// The highest-numbered online processor this process may take offline; the first is left alone
// (it often cannot go).
std::optional<int> processor_to_take_offline() {
  for (int cpu = static_cast<int>(TaskRecords::kMaxProcessors) - 1; cpu > 0; --cpu) {
    char state = 0;
    int fd = ::open(online_file(cpu).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    bool online = ::read(fd, &state, 1) == 1 && state == '1';
    ::close(fd);
    if (online && ::access(online_file(cpu).c_str(), W_OK) == 0) return cpu;
  }
  return std::nullopt;
}

// Takes a processor offline and brings it back at once, the way a suspend and resume leave it.
bool take_offline_and_back(int cpu) {
  bool taken = set_online(cpu, false);
  bool back = set_online(cpu, true);
  return taken && back;
}

// Makes a process from `cpu`, whose record the event of that processor writes; waits for it.
pid_t process_made_on(int cpu) {
  cpu_set_t before;
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  if (::sched_getaffinity(0, sizeof before, &before) != 0) return -1;
  if (::sched_setaffinity(0, sizeof only, &only) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::sched_setaffinity(0, sizeof before, &before);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child;
}

// A processor taken offline and brought back leaves its event switched off; the kernel's offline
// sign moves, and the event is found at the next check and opened again. Root only, where a
// processor can be taken offline. This program's cases run alone: every other watcher's event on
// that processor is switched off too.
TEST(ProcessorOffline, TheEventItLeftSwitchedOffIsFoundAtTheNextCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root takes processors offline";
  std::optional<int> cpu = processor_to_take_offline();
  if (!cpu) GTEST_SKIP() << "no processor of this machine can be taken offline";
  uint64_t now = 5000;
  TaskRecords records([&now] { return now; });
  ASSERT_TRUE(records.written()) << "root could not watch the task records";
  now += TaskRecords::kProcessorCheckMs;
  ASSERT_TRUE(records.written());

  std::optional<uint64_t> sign = processors_offline_sign();
  ASSERT_TRUE(sign);
  ASSERT_TRUE(take_offline_and_back(*cpu)) << "processor " << *cpu;
  EXPECT_NE(processors_offline_sign(), sign);
  now += TaskRecords::kProcessorCheckMs;
  EXPECT_FALSE(records.written());  // found switched off: opened again at the next call
  std::optional<uint64_t> reopened = records.written();
  ASSERT_TRUE(reopened);

  records.take_started();
  pid_t child = process_made_on(*cpu);
  ASSERT_GT(child, 0);
  EXPECT_GT(records.written().value_or(0), *reopened);
  std::vector<uint32_t> started = records.take_started();
  EXPECT_NE(std::find(started.begin(), started.end(), static_cast<uint32_t>(child)), started.end());
}

}  // namespace
}  // namespace brevant::platform::linux_backend
