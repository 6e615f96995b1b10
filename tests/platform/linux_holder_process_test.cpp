#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/linux/holder_process.h"
#include "support/sleep_child.h"

namespace brevant::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

int pidfd_of(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// A copy of this process made by a fork that has not executed, as another thread of the agent
// may make at any moment: it keeps every descriptor open until the write end of `gate` closes.
pid_t copy_of_this_process(const int gate[2]) {
  pid_t copy = ::fork();
  if (copy == 0) {
    ::close(gate[1]);
    char byte;
    (void)::read(gate[0], &byte, 1);
    ::_exit(0);
  }
  return copy;
}

// The agent's orderly end of the holder does not wait for every copy of its socket to close.
TEST(HolderProcess, EndsWhenAskedWhileACopyOfTheAgentKeepsItsSocket) {
  HolderProcess holder;
  ASSERT_TRUE(holder.start());
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t copy = copy_of_this_process(gate);
  ASSERT_GT(copy, 0);
  ::close(gate[0]);

  auto stopping = std::async(std::launch::async, [&] { holder.stop(); });
  bool ended = stopping.wait_for(10s) == std::future_status::ready;
  ::close(gate[1]);  // lets the copy go, so a holder still waiting for it ends too
  ::waitpid(copy, nullptr, 0);
  stopping.wait();
  EXPECT_TRUE(ended) << "the holder's end waited for a copy of the agent to close its socket";
  EXPECT_FALSE(holder.running());
}

// What the holder keeps is stopped again when it ends, whether the agent ends it or the agent
// itself ends without a word (a crash).
TEST(HolderProcess, StopsWhatItKeepsAtItsEnd) {
  for (bool agent_crashes : {false, true}) {
    SCOPED_TRACE(agent_crashes ? "the agent ends without a word" : "the agent ends the holder");
    testing::SleepChild worker;
    ASSERT_NE(worker.pid(), 0u);
    int pidfd = pidfd_of(worker.pid());
    ASSERT_GE(pidfd, 0);
    if (agent_crashes) {
      // A small agent of its own: it starts a holder, hands it the worker and ends.
      pid_t agent = ::fork();
      if (agent == 0) {
        HolderProcess holder;
        if (holder.start()) holder.add(worker.pid(), worker.start(), pidfd);
        ::_exit(0);
      }
      ASSERT_GT(agent, 0);
      ::waitpid(agent, nullptr, 0);
    } else {
      HolderProcess holder;
      ASSERT_TRUE(holder.start());
      holder.add(worker.pid(), worker.start(), pidfd);
      holder.stop();
    }
    ::close(pidfd);
    EXPECT_EQ(worker.state_after('T'), 'T');
  }
}

}  // namespace
}  // namespace brevant::platform::linux_backend
