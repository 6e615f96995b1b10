// Pauses that freeze: a paused process sits in the agent's frozen cgroup, where no SIGCONT lets
// it run; a release puts it back where it came from (or the nearest cgroup above that), a kill
// ends it, and naming the group again lets go whatever no list names. Each case names a group of
// its own and removes every cgroup it made at its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/pause_freezer.h"
#include "platform/platform.h"
#include "support/frozen_groups.h"

namespace brevant::platform {
namespace {

using namespace std::chrono_literals;
using linux_backend::FreezerMount;

// A child that writes a byte to a pipe every millisecond; killed and reaped with the scope.
class Writer {
 public:
  Writer() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        (void)::write(pipe_[1], "x", 1);
        ::usleep(1000);
      }
    }
    ::close(pipe_[1]);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  }
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(pipe_[0]);
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The bytes written since the last call.
  std::size_t written() {
    std::size_t total = 0;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
      total += static_cast<std::size_t>(got);
    return total;
  }
  // Reaps it once it ended; its signal, or -1 when it has not ended within a second.
  int ended_by() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = 0;
};

// Lets go whatever the group holds at the end of its scope: declared after the writers, it runs
// before they are ended and reaped (a frozen process sent SIGKILL ends only once thawed).
class LetGoAtEnd {
 public:
  LetGoAtEnd(Processes& processes, std::string name)
      : processes_(processes), name_(std::move(name)) {}
  ~LetGoAtEnd() { processes_.use_pause_group(name_, true, {}); }
  LetGoAtEnd(const LetGoAtEnd&) = delete;
  LetGoAtEnd& operator=(const LetGoAtEnd&) = delete;

 private:
  Processes& processes_;
  std::string name_;
};

class LinuxPauseFreeze : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<FreezerMount> found = linux_backend::find_freezer();
    if (!found || ::geteuid() != 0) GTEST_SKIP() << "needs a freezer the test may write (root)";
    mount = *found;
    name = "brevant-test-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    processes.use_pause_group(name, true, {});
  }
  void TearDown() override {
    if (name.empty()) return;
    processes.use_pause_group(name, false, {});
    for (const std::string& made : made_cgroups) {
      std::ifstream procs(mount.root + made + "/cgroup.procs");
      for (std::string pid; std::getline(procs, pid);) {
        std::ofstream(mount.root + "/cgroup.procs") << pid;
      }
      ::rmdir((mount.root + made).c_str());
    }
    // Whatever the group still holds goes, as a test's end must leave no frozen process.
    const std::string own = mount.root + "/" + name;
    for (const std::string& folder : {own + "/paused", own}) {
      std::ofstream(folder + (mount.v1 ? "/freezer.state" : "/cgroup.freeze"))
          << (mount.v1 ? "THAWED" : "0");
      std::ifstream procs(folder + "/cgroup.procs");
      for (std::string pid; std::getline(procs, pid);) {
        std::ofstream(mount.root + "/cgroup.procs") << pid;
      }
      ::rmdir(folder.c_str());
    }
  }
  // A cgroup of the test's own, made at the path (below the hierarchy's root).
  bool make_cgroup(const std::string& path) {
    if (::mkdir((mount.root + path).c_str(), 0700) != 0) return false;
    made_cgroups.insert(made_cgroups.begin(), path);
    return true;
  }
  bool move(uint32_t pid, const std::string& path) {
    std::ofstream procs(mount.root + path + "/cgroup.procs");
    procs << pid;
    procs.flush();
    return procs.good();
  }
  std::string cgroup_of(uint32_t pid) { return linux_backend::cgroup_of(mount, pid).value_or("?"); }
  uint64_t start_of(uint32_t pid) { return processes.image_and_start(pid).start; }
  // Suspends it and waits (a second at most) until its freeze is in place.
  bool paused_frozen(Writer& writer) {
    if (processes.suspend(writer.pid(), start_of(writer.pid())) != ProcessActionResult::done)
      return false;
    for (int i = 0; i < 200 && !testing::in_frozen_cgroup(static_cast<pid_t>(writer.pid())); ++i)
      std::this_thread::sleep_for(5ms);
    return testing::in_frozen_cgroup(static_cast<pid_t>(writer.pid()));
  }
  bool group_exists() { return ::access((mount.root + "/" + name).c_str(), F_OK) == 0; }

  Processes& processes = *native().processes;
  FreezerMount mount;
  std::string name;
  std::vector<std::string> made_cgroups;  // deepest first
};

// Frozen, it writes nothing under a storm of SIGCONT; released, it runs again in the cgroup it
// came from, or the nearest above it where that one is gone, and the group's cgroups go.
TEST_F(LinuxPauseFreeze, APauseHoldsAgainstAnyonesResumeUntilReleasedBackWhereItCame) {
  for (bool origin_gone : {false, true}) {
    SCOPED_TRACE(origin_gone ? "its cgroup is gone" : "its cgroup is there");
    const std::string outer = "/" + name + "-origin" + (origin_gone ? "-gone" : "");
    const std::string inner = outer + "/inner";
    ASSERT_TRUE(make_cgroup(outer));
    ASSERT_TRUE(make_cgroup(inner));
    Writer writer;
    LetGoAtEnd let_go(processes, name);
    ASSERT_TRUE(move(writer.pid(), inner));
    std::string origin = processes.pause_origin(writer.pid());
    EXPECT_EQ(origin, inner);

    ASSERT_TRUE(paused_frozen(writer));
    (void)writer.written();
    for (int i = 0; i < 200; ++i) {
      ::kill(static_cast<pid_t>(writer.pid()), SIGCONT);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(writer.written(), 0u);
    EXPECT_EQ(processes.keep_suspended(writer.pid(), start_of(writer.pid())), PauseHold::held);

    if (origin_gone) {
      ASSERT_EQ(::rmdir((mount.root + inner).c_str()), 0);
      made_cgroups.erase(made_cgroups.begin());
    }
    Resumed resumed = processes.resume_to(writer.pid(), start_of(writer.pid()), origin);
    EXPECT_EQ(resumed.result, ProcessActionResult::done);
    EXPECT_FALSE(resumed.left_in_agent_group);
    EXPECT_EQ(cgroup_of(writer.pid()), origin_gone ? outer : inner);
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(writer.written(), 0u);
    EXPECT_FALSE(group_exists());
  }
}

// A frozen process that is ended ends: it is sent SIGKILL, then let out of the freeze.
TEST_F(LinuxPauseFreeze, AFrozenProcessThatIsEndedEnds) {
  Writer writer;
  LetGoAtEnd let_go(processes, name);
  ASSERT_TRUE(paused_frozen(writer));
  EXPECT_EQ(processes.terminate(writer.pid(), start_of(writer.pid()), 1),
            ProcessActionResult::done);
  EXPECT_EQ(writer.ended_by(), SIGKILL);
}

// A run that names the group again keeps frozen what the paused-programs list names, and lets go,
// running, what it does not; the agent's end leaves the freeze as it was.
TEST_F(LinuxPauseFreeze, NamingTheGroupAgainLetsGoWhatNoListNames) {
  Writer listed, unlisted;
  LetGoAtEnd let_go(processes, name);
  ASSERT_TRUE(paused_frozen(listed));
  ASSERT_TRUE(paused_frozen(unlisted));
  (void)listed.written();
  processes.use_pause_group(name, true, {{listed.pid(), start_of(listed.pid())}});
  EXPECT_TRUE(testing::in_frozen_cgroup(static_cast<pid_t>(listed.pid())));
  EXPECT_FALSE(testing::in_frozen_cgroup(static_cast<pid_t>(unlisted.pid())));
  (void)unlisted.written();
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(unlisted.written(), 0u) << "let go, but left stopped";
  EXPECT_EQ(listed.written(), 0u);
}

}  // namespace
}  // namespace brevant::platform
