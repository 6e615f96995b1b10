#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_platform.h"
#include "support/temp_folder.h"
#include "win/win.h"

namespace brevant {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::TempFolder;

std::vector<std::string> shell(const std::string& script) {
  return {"sh", "-c", script};
}

double seconds_since(steady_clock::time_point begin) {
  return std::chrono::duration<double>(steady_clock::now() - begin).count();
}

TEST(RunWithTimeout, RealProgramsGiveTrimmedOutputOnlyOnSuccess) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"trimmed", shell("printf '  hello\\n'"), "hello"},
      {"blank output is an empty text", shell("printf ' \\t\\n\\n'"), ""},
      {"Unicode white space trimmed", shell("printf '\\342\\200\\203x y\\302\\240'"), "x y"},
      {"invalid UTF-8 replaced", shell("printf 'a\\377b'"),
       "a\xEF\xBF\xBD"
       "b"},
      {"non-zero exit", shell("echo printed; exit 1"), std::nullopt},
      {"killed by a signal", shell("echo printed; kill -9 $$"), std::nullopt},
      {"standard error discarded", shell("echo out; echo err >&2"), "out"},
      {"standard input is empty", shell("cat; echo done"), "done"},
      {"arguments passed whole", {"printf", "%s|", "a b", "", "'c'"}, "a b||'c'|"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_with_timeout(c.words, 10), c.expected) << c.what;
}

TEST(RunWithTimeout, MissingProgramGivesNothingAtOnce) {
  auto begin = steady_clock::now();
  EXPECT_EQ(run_with_timeout({"brevant-no-such-program", "x"}, 10), std::nullopt);
  EXPECT_EQ(run_with_timeout({"/nonexistent/brevant-program", "x"}, 10), std::nullopt);
  EXPECT_EQ(run_with_timeout({"", "x"}, 10), std::nullopt);
  EXPECT_LT(seconds_since(begin), 0.5);
}

// A program file that is still open for writing somewhere (as a file just written is, in a child
// another thread has forked and not yet switched to its own program) cannot be run for that
// moment: the start waits it out, and gives up after about a second.
TEST(RunWithTimeout, AProgramFileBusyForAMomentIsStartedOnceItIsFree) {
  TempFolder dir;
  std::string program = dir.write("fresh", "#!/bin/sh\necho fresh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  struct Case {
    milliseconds busy_for;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{milliseconds(300), "fresh"}, {milliseconds(4000), std::nullopt}};
  for (const Case& c : cases) {
    int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::thread release([&] {
      std::this_thread::sleep_for(c.busy_for);
      ::close(writer);
    });
    EXPECT_EQ(run_with_timeout({program}, 10), c.expected) << c.busy_for.count();
    release.join();
  }
}

TEST(RunWithTimeout, OutputBeyondTwoMebibytesIsCutAndTheProgramStillSucceeds) {
  // 2 MiB of "a" then 1 MiB of "b": the program must be able to write it all and exit with 0.
  auto text = run_with_timeout(
      shell("head -c 2097152 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b"), 30);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), kProgramOutputCap);
  EXPECT_EQ(text->find_first_not_of('a'), std::string::npos);
}

TEST(RunWithTimeout, ProgramPastItsLimitIsEndedAndReapedWithinTheLimit) {
  // The shell leaves a program of its own holding the output pipe open after the shell ends.
  auto begin = steady_clock::now();
  EXPECT_EQ(run_with_timeout(shell("sleep 3 & sleep 6"), 1), std::nullopt);
  double took = seconds_since(begin);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.25);
  // The child was reaped: this process has no child left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  begin = steady_clock::now();
  EXPECT_EQ(run_with_timeout({"sleep", "5"}, 0), std::nullopt);
  EXPECT_LT(seconds_since(begin), 0.25);
}

TEST(RunWithTimeout, TheProgramsAHungProgramStartedEndWithIt) {
  TempFolder dir;
  std::string pid_file = dir.file("pid");
  // The grandchild lets go of the output pipe, so only ending the group can end it.
  EXPECT_EQ(
      run_with_timeout(shell("sleep 300 >/dev/null & echo $! > " + pid_file + "; sleep 30"), 1),
      std::nullopt);
  pid_t grandchild = std::stoi(dir.read("pid"));
  ASSERT_GT(grandchild, 1);
  // Killed at once: gone, or ended and waiting for whoever adopted it to reap it.
  auto alive = [&] {
    std::ifstream in("/proc/" + std::to_string(grandchild) + "/stat");
    std::string stat;
    std::getline(in, stat);
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  auto begin = steady_clock::now();
  while (alive() && seconds_since(begin) < 10) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(alive());
}

TEST(RunWithTimeout, ProgramOfItsOwnHoldingTheOutputDoesNotHoldTheCaller) {
  auto begin = steady_clock::now();
  EXPECT_EQ(run_with_timeout(shell("sleep 3 & echo hi"), 10), "hi");
  EXPECT_LT(seconds_since(begin), 1.0);
}

TEST(RunWithTimeout, FakeProgramPastItsLimitIsEndedWithExitCodeOne) {
  fakes::FakePlatform fake;
  fake.programs.script("slow.exe", {.output = "late", .forever = true});
  auto begin = fake.clock.monotonic_now();
  EXPECT_EQ(run_with_timeout({"slow.exe", "x"}, 30), std::nullopt);
  auto took = fake.clock.monotonic_now() - begin;
  // Ended at the first check past the limit: at most one 5 ms step late.
  EXPECT_GT(took, std::chrono::seconds(30));
  EXPECT_LE(took, std::chrono::seconds(30) + milliseconds(5));
  EXPECT_EQ(fake.programs.terminations(), std::vector<uint32_t>{1});

  // One that ends in time is not ended; its output counts.
  fake.programs.script("quick.exe", {.output = " ok ", .runs_for = std::chrono::seconds(29)});
  EXPECT_EQ(run_with_timeout({"quick.exe", "x"}, 30), "ok");
  EXPECT_EQ(fake.programs.terminations().size(), 1u);
}

TEST(RunWithTimeout, ReaderEndsOnItsOwnTerms) {
  fakes::FakePlatform fake;
  struct Case {
    const char* what;
    fakes::FakeProgram program;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a read error keeps what was read", {.output = "partial", .read_fails = true}, "partial"},
      {"output left open after the end", {.output = "done", .output_stays_open = true}, "done"},
      {"failure drops the output", {.output = "[1]", .exit_code = 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    fake.programs.script("p.exe", c.program);
    EXPECT_EQ(run_with_timeout({"p.exe", "a"}, 5), c.expected) << c.what;
  }
  EXPECT_EQ(run_with_timeout({"missing.exe", "a"}, 5), std::nullopt);
  EXPECT_EQ(fake.programs.starts().back(), (std::vector<std::string>{"missing.exe", "a"}));
}

}  // namespace
}  // namespace brevant
