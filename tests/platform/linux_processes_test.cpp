#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/cpu_time.h"
#include "platform/linux/proc_files.h"
#include "platform/platform.h"

extern char** environ;

namespace brevant::platform {
namespace {

// A child of this test that is killed and reaped at the end of the scope.
class Child {
 public:
  // Runs the program with the words as its whole argument list (its own name first). The
  // program must not start programs of its own: they would keep the test's output open.
  Child(const char* program, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  // A forked copy of this test that never runs a program of its own.
  Child() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The one-letter state of /proc/<pid>/stat.
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }
  // Waits up to a second for the state to satisfy `wanted`.
  template <class Wanted>
  bool reaches(Wanted wanted) const {
    for (int i = 0; i < 200; ++i) {
      if (wanted(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Reaps the child after it was ended; its signal.
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = 0;
};

// A shell that waits for a line on its input, then executes another shell that waits for two
// more (`/bin/sh -c read -r x; read -r x`); killed and reaped at the end of the scope.
class ShellThatExecutes {
 public:
  ShellThatExecutes() {
    int line[2];
    if (pipe(line) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(line[0], 0);
      close(line[1]);
      execl("/bin/sh", "sh", "-c", "read -r x; exec /bin/sh -c 'read -r x; read -r x'", nullptr);
      _exit(127);
    }
    close(line[0]);
    line_ = line[1];
  }
  ~ShellThatExecutes() {
    if (line_ >= 0) close(line_);
    end();
  }
  // 0 when it could not be started.
  uint32_t pid() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }
  // Gives the line: the shell executes the other one.
  bool go() { return line_ >= 0 && write(line_, "go\n", 3) == 3; }
  // Kills and reaps it.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int line_ = -1;
};

std::string link_target(const std::string& path) {
  char buffer[PATH_MAX] = {};
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// The kernel's clock ticks since boot, on the clock process starts are counted in.
uint64_t ticks_since_boot() {
  timespec since_boot{};
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  auto per_second = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(since_boot.tv_sec) * per_second +
         static_cast<uint64_t>(since_boot.tv_nsec) * per_second / 1000000000u;
}

TEST(LinuxProcesses, ReadsTheFactsOfARunningProcess) {
  Processes& processes = *native().processes;
  Child child("/bin/sh", {"/bin/sh", "-c", "exec sleep 30"});
  ASSERT_NE(child.pid(), 0u);
  ASSERT_TRUE(child.reaches([](char s) { return s == 'S'; }));
  std::string exe = link_target("/proc/" + std::to_string(child.pid()) + "/exe");

  ImageAndStart image = processes.image_and_start(child.pid());
  EXPECT_EQ(image.path, exe);
  EXPECT_FALSE(image.exec_pending);
  // A FILETIME count of a moment ago: boot time plus start ticks. "A moment ago" is measured on
  // the same scale, the kept boot time plus the time since boot: the wall clock may have been
  // stepped since the boot time was kept (a machine that sets its clock after it booted), and
  // starts must not move with it.
  int64_t now = static_cast<int64_t>(linux_backend::ticks_to_filetime(ticks_since_boot()));
  EXPECT_LE(static_cast<int64_t>(image.start), now);
  EXPECT_GT(static_cast<int64_t>(image.start), now - 100000000);
  EXPECT_EQ(processes.parent_pid(child.pid()), static_cast<uint32_t>(getpid()));
  // The shell became sleep: the words of sleep, joined by blanks.
  EXPECT_EQ(processes.command_line(child.pid()), "sleep 30");

  auto pids = processes.list_pids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), child.pid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<uint32_t>(getpid())), pids->end());
  auto rows = processes.list_rows();
  ASSERT_TRUE(rows);
  auto row = std::find_if(rows->begin(), rows->end(),
                          [&](const ProcessRow& r) { return r.pid == child.pid(); });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->name, exe.substr(exe.rfind('/') + 1));
  EXPECT_EQ(row->parent, static_cast<uint32_t>(getpid()));
  // Kernel threads have no program file: their short name stands in.
  auto kthreadd =
      std::find_if(rows->begin(), rows->end(), [](const ProcessRow& r) { return r.pid == 2; });
  if (kthreadd != rows->end()) {
    EXPECT_EQ(kthreadd->name, "kthreadd");
  }
}

// A forked child with a second thread that waits for a word, then executes `sleep`; its main
// thread either ends once told (leaving the other running) or waits. Killed and reaped at the end.
class ThreadedChild {
 public:
  ThreadedChild() {
    if (::pipe(go_) != 0 || ::pipe(end_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      static int go = go_[0];
      pthread_t other;
      auto executes = [](void*) -> void* {
        char byte;
        if (::read(go, &byte, 1) == 1) ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(1);
      };
      if (::pthread_create(&other, nullptr, executes, nullptr) != 0) ::_exit(1);
      char byte;
      // The thread's own end, without unwinding into the test's frames.
      if (::read(end_[0], &byte, 1) == 1) ::syscall(SYS_exit, 0);
      for (;;) ::pause();
    }
  }
  ~ThreadedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {go_[0], go_[1], end_[0], end_[1]}) ::close(fd);
  }
  uint32_t pid() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }
  bool end_main_thread() { return ::write(end_[1], "x", 1) == 1; }
  bool execute() { return ::write(go_[1], "x", 1) == 1; }

 private:
  int go_[2] = {-1, -1};
  int end_[2] = {-1, -1};
  pid_t pid_ = -1;
};

bool listed(Processes& processes, uint32_t pid) {
  std::optional<std::vector<uint32_t>> pids = processes.list_pids();
  return pids && std::find(pids->begin(), pids->end(), pid) != pids->end();
}

// The kernel writes the record of a process's end when its main thread ends, also while other
// threads run on, and when another thread executes a program (the main thread's place goes to
// it). Either way the process is still listed as the start poller looks (list and starts, pass
// after pass), and the program its other thread executes is a start.
TEST(LinuxProcesses, AProcessWhoseMainThreadEndedOrAnotherExecutedIsStillListed) {
  Processes& processes = *native().processes;
  for (bool main_thread_ends : {true, false}) {
    SCOPED_TRACE(main_thread_ends ? "the main thread ended" : "another thread executed");
    ThreadedChild child;
    ASSERT_NE(child.pid(), 0u);
    std::string stat_path = "/proc/" + std::to_string(child.pid()) + "/stat";
    auto state = [&] {
      std::ifstream in(stat_path);
      std::string line;
      std::getline(in, line);
      std::size_t close = line.rfind(')');
      return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    };
    auto runs = [&](const std::string& program) {
      std::error_code error;
      std::string exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error)
              .filename()
              .string();
      return exe == program;
    };
    // Looks as the poller does, `times` times, with a pause between; false once the child is
    // not listed. The starts told are gathered.
    std::vector<uint32_t> started;
    auto stays_listed = [&](int times) {
      for (int i = 0; i < times; ++i) {
        (void)processes.pids_unchanged();
        if (!listed(processes, child.pid())) return false;
        for (uint32_t pid : processes.take_restarted()) started.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    };
    // Listed, and followed by the records from then on.
    ASSERT_TRUE(stays_listed(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stays_listed(1));
    if (main_thread_ends) {
      ASSERT_TRUE(child.end_main_thread());
      for (int i = 0; i < 2000 && state() != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(state(), 'Z');  // the main thread, while the other runs on
    }
    EXPECT_TRUE(stays_listed(20));
    started.clear();
    ASSERT_TRUE(child.execute());
    for (int i = 0; i < 2000 && !runs("sleep"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(runs("sleep"));
    EXPECT_TRUE(stays_listed(40));
    EXPECT_NE(std::find(started.begin(), started.end(), child.pid()), started.end());
  }
}

TEST(LinuxProcesses, CommandLineWordsAreJoinedByBlanks) {
  Processes& processes = *native().processes;
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  const Case cases[] = {
      {{"first word", "30", "0"}, "first word 30 0"},
      {{"", "30"}, " 30"},
  };
  for (const Case& c : cases) {
    Child child("/bin/sleep", c.words);
    ASSERT_TRUE(child.reaches([](char s) { return s == 'S'; }));
    EXPECT_EQ(processes.command_line(child.pid()), c.expected);
  }
}

// Waits (up to 2 s) until the process runs a program of its own whose words begin so.
bool runs_program(Processes& processes, uint32_t pid, std::string_view words) {
  for (int i = 0; i < 400; ++i) {
    if (!processes.image_and_start(pid).exec_pending &&
        processes.command_line(pid).value_or("").starts_with(words)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Without address randomisation, a shell that executes another shell with arguments of the same
// sizes and the same environment gets the same layout: the command line still tells the two
// programs apart, and the mark stays the same from one read to the next.
TEST(LinuxProcesses, AnExecLaidOutAlikeStillChangesTheMark) {
  Processes& processes = *native().processes;
  for (bool randomised : {true, false}) {
    SCOPED_TRACE(randomised ? "randomised" : "not randomised");
    // The first shell runs the second with its own last word as the script: both scripts
    // have the same size.
    const char* first = "read -r x; exec /bin/sh -c \"$0\" \"$0\"";
    std::string second = "read -r x; read -r x";
    second.resize(std::string_view(first).size(), ' ');
    char here[PATH_MAX] = {};
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    std::string working_folder = std::string("PWD=") + here;
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      if (!randomised) personality(ADDR_NO_RANDOMIZE);
      dup2(line[0], 0);
      close(line[1]);
      // An environment the shell passes on as it is (it sets PWD where it is missing or names
      // another folder).
      const char* environment[] = {"PATH=/usr/bin:/bin", working_folder.c_str(), nullptr};
      execle("/bin/sh", "/bin/sh", "-c", first, second.c_str(), nullptr, environment);
      _exit(127);
    }
    close(line[0]);
    uint32_t pid = static_cast<uint32_t>(shell);
    auto runs = [&](std::string_view words) { return runs_program(processes, pid, words); };
    ASSERT_TRUE(runs("/bin/sh -c read -r x; exec"));
    ExecMark before = processes.image_and_start(pid).exec_mark;
    EXPECT_NE(before, 0u);
    EXPECT_EQ(processes.image_and_start(pid).exec_mark, before);

    ASSERT_EQ(write(line[1], "go\n", 3), 3);
    ASSERT_TRUE(runs("/bin/sh -c read -r x; read"));
    ExecMark after = processes.image_and_start(pid).exec_mark;
    EXPECT_NE(after, 0u);
    EXPECT_NE(after, before);
    EXPECT_EQ(processes.image_and_start(pid).exec_mark, after);
    close(line[1]);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
  }
}

TEST(LinuxProcesses, ForkedCopyIsStillRunningItsParentsProgram) {
  Child copy;
  ASSERT_GT(copy.pid(), 0u);
  ImageAndStart image = native().processes->image_and_start(copy.pid());
  EXPECT_TRUE(image.exec_pending);
  EXPECT_EQ(image.path, link_target("/proc/self/exe"));
  EXPECT_FALSE(native().processes->image_and_start(static_cast<uint32_t>(getpid())).exec_pending);
}

TEST(LinuxProcesses, AnExecChangesTheMarkOfTheProgramAndNothingElseDoes) {
  Processes& processes = *native().processes;
  auto mark = [&](uint32_t pid) { return processes.image_and_start(pid).exec_mark; };
  auto row_mark = [&](uint32_t pid) -> ExecMark {
    auto rows = processes.list_rows();
    if (!rows) return 0;
    for (const ProcessRow& row : *rows)
      if (row.pid == pid) return row.exec_mark;
    return 0;
  };
  // A forked copy runs this program, laid out as it is here, until it runs one of its own.
  Child copy;
  ASSERT_GT(copy.pid(), 0u);
  ExecMark own = mark(static_cast<uint32_t>(getpid()));
  ASSERT_NE(own, 0u);
  EXPECT_EQ(mark(copy.pid()), own);

  // A shell that waits for a line on its input, then executes another shell with a line of
  // its own: the mark stays while it waits, and is new once the other program runs.
  ShellThatExecutes shell;
  ASSERT_GT(shell.pid(), 0u);
  uint32_t pid = shell.pid();
  auto runs = [&](std::string_view words) { return runs_program(processes, pid, words); };
  ASSERT_TRUE(runs("sh -c read"));
  ExecMark before = mark(pid);
  EXPECT_NE(before, 0u);
  EXPECT_NE(before, own);
  EXPECT_EQ(mark(pid), before);
  EXPECT_EQ(row_mark(pid), before);

  ASSERT_TRUE(shell.go());
  ASSERT_TRUE(runs("/bin/sh -c read"));
  ExecMark after = mark(pid);
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
  EXPECT_EQ(row_mark(pid), after);
}

// A process's processor time stands still while it sleeps and moves once it runs, an exec
// included: the comparison after lost records reads again only the processes whose time moved.
TEST(LinuxProcesses, AProcessTimeMovesOnlyWhenItRuns) {
  using linux_backend::read_cpu_time;
  Child sleeper;
  ASSERT_GT(sleeper.pid(), 0u);
  ASSERT_TRUE(sleeper.reaches([](char state) { return state == 'S'; }));
  std::optional<uint64_t> slept = read_cpu_time(sleeper.pid());
  ASSERT_TRUE(slept);
  EXPECT_GT(*slept, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_cpu_time(sleeper.pid()), slept);

  ShellThatExecutes shell;
  ASSERT_GT(shell.pid(), 0u);
  uint32_t pid = shell.pid();
  Processes& processes = *native().processes;
  ASSERT_TRUE(runs_program(processes, pid, "sh -c read"));
  std::optional<uint64_t> waiting = read_cpu_time(pid);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(shell.go());
  ASSERT_TRUE(runs_program(processes, pid, "/bin/sh -c read"));
  // The kernel adds the time of a run that goes on at its next tick or when the process waits
  // again, so the time can stand a moment longer than the exec takes to show.
  std::optional<uint64_t> executed = read_cpu_time(pid);
  for (int look = 0; look < 200 && executed == waiting; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    executed = read_cpu_time(pid);
  }
  ASSERT_TRUE(executed);
  EXPECT_GT(*executed, *waiting);
  shell.end();

  // An ended process, and no process, have no time; the id 0 is not this process's own.
  EXPECT_EQ(read_cpu_time(pid), std::nullopt);
  EXPECT_EQ(read_cpu_time(0x3FFFFFF0), std::nullopt);
  EXPECT_EQ(read_cpu_time(0), std::nullopt);
  EXPECT_TRUE(read_cpu_time(static_cast<uint32_t>(getpid())));
}

TEST(LinuxProcesses, UnknownProcessGivesNothing) {
  Processes& processes = *native().processes;
  uint32_t missing = 0x3FFFFFF0;  // above the kernel's largest pid
  EXPECT_EQ(processes.image_and_start(missing).path, "");
  EXPECT_EQ(processes.image_and_start(missing).start, 0u);
  EXPECT_EQ(processes.parent_pid(missing), std::nullopt);
  EXPECT_EQ(processes.command_line(missing), std::nullopt);
  EXPECT_EQ(processes.suspend(missing, 1), ProcessActionResult::gone);
}

TEST(LinuxProcesses, ActionsCheckTheStartFirst) {
  Processes& processes = *native().processes;
  Child child("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child.reaches([](char s) { return s == 'S'; }));
  uint64_t start = processes.image_and_start(child.pid()).start;

  // Another start is another process: nothing is done to this one.
  EXPECT_EQ(processes.suspend(child.pid(), start + 1), ProcessActionResult::gone);
  EXPECT_EQ(processes.terminate(child.pid(), start - 1, 1), ProcessActionResult::gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(child.state(), 'S');

  EXPECT_EQ(processes.suspend(child.pid(), start), ProcessActionResult::done);
  EXPECT_TRUE(child.reaches([](char s) { return s == 'T' || s == 't'; }));
  EXPECT_EQ(processes.resume(child.pid(), start), ProcessActionResult::done);
  EXPECT_TRUE(child.reaches([](char s) { return s != 'T' && s != 't'; }));
  EXPECT_EQ(processes.terminate(child.pid(), start, 1), ProcessActionResult::done);
  EXPECT_EQ(child.reap(), SIGKILL);
}

// The processor time a process has used, in clock ticks.
uint64_t used_ticks(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  uint64_t ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return ticks;
}

std::string tracer_of(uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 10));
  }
  return "?";
}

// A pause holds until the agent lets it go: SIGCONT from anyone, over and over, lifts it never.
// Forgotten, it is left stopped, and then anyone's SIGCONT lifts it as before.
TEST(LinuxProcesses, APauseHoldsAgainstAnyonesResume) {
  Processes& processes = *native().processes;
  Child child("/bin/sh", {"sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(child.reaches([](char s) { return s == 'R'; }));
  uint64_t start = processes.image_and_start(child.pid()).start;

  ASSERT_EQ(processes.suspend(child.pid(), start), ProcessActionResult::done);
  ASSERT_TRUE(child.reaches([](char s) { return s == 't' || s == 'T'; }));
  EXPECT_EQ(processes.keep_suspended(child.pid(), start), PauseHold::held);
  uint64_t used = used_ticks(child.pid());
  for (int i = 0; i < 100; ++i) {
    kill(static_cast<pid_t>(child.pid()), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_LE(used_ticks(child.pid()), used + 1);
  char state = child.state();
  EXPECT_TRUE(state == 't' || state == 'T') << state;

  processes.leave_suspended(child.pid(), start);
  EXPECT_TRUE(child.reaches([](char s) { return s == 'T'; }));
  EXPECT_EQ(tracer_of(child.pid()), "0");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(child.state(), 'T');
  kill(static_cast<pid_t>(child.pid()), SIGCONT);
  EXPECT_TRUE(child.reaches([](char s) { return s == 'R'; }));

  // Held again, then let go by the agent: it runs.
  ASSERT_EQ(processes.suspend(child.pid(), start), ProcessActionResult::done);
  kill(static_cast<pid_t>(child.pid()), SIGCONT);
  ASSERT_TRUE(child.reaches([](char s) { return s == 't' || s == 'T'; }));
  EXPECT_EQ(processes.resume(child.pid(), start), ProcessActionResult::done);
  EXPECT_TRUE(child.reaches([](char s) { return s == 'R'; }));
  EXPECT_EQ(tracer_of(child.pid()), "0");
}

// One stopped before the agent held it (an earlier run paused it) and resumed by another
// process since is stopped again and held from then on.
TEST(LinuxProcesses, AnEarlierPauseFoundRunningIsStoppedAgainAndHeld) {
  Processes& processes = *native().processes;
  Child child("/bin/sh", {"sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(child.reaches([](char s) { return s == 'R'; }));
  uint64_t start = processes.image_and_start(child.pid()).start;
  EXPECT_EQ(processes.keep_suspended(child.pid(), start + 1), PauseHold::gone);
  EXPECT_EQ(child.state(), 'R');
  EXPECT_NE(processes.keep_suspended(child.pid(), start), PauseHold::gone);
  ASSERT_TRUE(child.reaches([](char s) { return s == 't' || s == 'T'; }));
  EXPECT_EQ(processes.keep_suspended(child.pid(), start), PauseHold::held);
  kill(static_cast<pid_t>(child.pid()), SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(child.state(), 'R');
  EXPECT_EQ(processes.resume(child.pid(), start), ProcessActionResult::done);
  EXPECT_TRUE(child.reaches([](char s) { return s == 'R'; }));
}

}  // namespace
}  // namespace brevant::platform
