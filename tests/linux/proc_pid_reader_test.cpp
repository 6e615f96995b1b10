#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/proc_files.h"

namespace brevant::platform::linux_backend {
namespace {

TEST(TaskCounts, ReadFromTheLoadLine) {
  struct Case {
    const char* line;
    std::optional<TaskCounts> counts;
  };
  const Case cases[] = {
      {"0.50 0.40 0.30 2/306 8506\n", TaskCounts{306, 8506}},
      {"12.33 11.75 13.73 15/4194304 4194303", TaskCounts{4194304, 4194303}},
      {"0.00 0.00 0.00 1/1 0\n", TaskCounts{1, 0}},
      {"0.50 0.40 0.30 2 306 8506\n", std::nullopt},
      {"0.50 0.40 0.30 2/306\n", std::nullopt},
      {"0.50 0.40 0.30 2/306 x\n", std::nullopt},
      {"0.50 0.40 0.30 2/-1 8506\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_task_counts(c.line), c.counts) << c.line;
}

bool lists(ProcPidReader& reader, pid_t pid) {
  std::vector<uint32_t> pids;
  EXPECT_TRUE(reader.read(pids));
  return std::find(pids.begin(), pids.end(), static_cast<uint32_t>(pid)) != pids.end();
}

// The reader gives a list again while nothing started or ended, and says so when asked: a
// process that starts or ends must show in the very next list, and in the very next answer
// whether the last list still holds, however many lists and answers came before.
TEST(ProcPidReader, ShowsEveryStartAndEndAtOnce) {
  ProcPidReader reader;
  for (bool ask_first : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < round; ++i) {
        if (!ask_first || !reader.unchanged()) lists(reader, getpid());
      }
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (;;) pause();
      }
      if (ask_first) {
        EXPECT_FALSE(reader.unchanged()) << round;
      }
      EXPECT_TRUE(lists(reader, child)) << round;
      EXPECT_TRUE(lists(reader, getpid())) << round;
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      if (ask_first) {
        EXPECT_FALSE(reader.unchanged()) << round;
      }
      EXPECT_FALSE(lists(reader, child)) << ask_first << round;
    }
  }
  // Ascending, as the folder lists them, and the kernel's own entries left out.
  std::vector<uint32_t> pids;
  ASSERT_TRUE(reader.read(pids));
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 0u), 0);
}

}  // namespace
}  // namespace brevant::platform::linux_backend
