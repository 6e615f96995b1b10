/*
 * Runs the backend's process calls against real processes and compares the answers with what the
 * test knows as the parent that started them. Most tests start a sleeping child through
 * DirectChild, pass its pid to the backend and check the result against the child's own record of
 * its start, command line, suspend count or exit code. Suspend, resume and terminate take a pid
 * together with a start value, because Windows reuses pids; they act only when both fit and
 * otherwise answer gone.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/windows/backend.h"
#include "platform/windows_test_child.h"

namespace brevant::testing {
namespace {

using platform::ProcessActionResult;
using platform::windows_backend::narrow;
using platform::windows_backend::widen;

platform::Processes& processes() {
  return *platform::native().processes;
}

// A sleeping child of this test whose command line holds spaces, quotes and other scripts.
std::wstring sleeper_line() {
  // The child acts on the flag and the word sleep and ignores what follows, so the odd words serve
  // only to be read back through command_line.
  return L"\"" + own_program() + L"\" " + widen(kChildFlag) +
         L" sleep \"two words\" \\\"quoted\\\" ünïcödé 日本";
}

std::string file_name(const std::string& path) {
  // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // returned.
  return path.substr(path.find_last_of('\\') + 1);
}

TEST(WindowsProcesses, ReadsTheFactsOfARunningProcess) {
  DirectChild child(sleeper_line());
  ASSERT_NE(child.pid(), 0u);
  const std::string program = narrow(own_program());

  const auto rows = processes().list_rows();
  ASSERT_TRUE(rows.has_value());
  auto row = std::find_if(rows->begin(), rows->end(),
                          [&](const platform::ProcessRow& r) { return r.pid == child.pid(); });
  ASSERT_NE(row, rows->end());
  // This test created the child itself, so its own pid must be the parent.
  EXPECT_EQ(row->parent, GetCurrentProcessId());
  EXPECT_EQ(row->name, file_name(program));

  const auto pids = processes().list_pids();
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), child.pid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), GetCurrentProcessId()), pids->end());

  const platform::ImageAndStart image = processes().image_and_start(child.pid());
  // Windows paths ignore case, and the two sources may spell the same path differently.
  EXPECT_TRUE(_stricmp(image.path.c_str(), program.c_str()) == 0) << image.path;
  EXPECT_EQ(image.start, child.start());
  // Checked apart from the equality above, which two zeros from failed reads would also satisfy.
  EXPECT_NE(image.start, 0u);
  EXPECT_FALSE(image.exec_pending);

  EXPECT_EQ(processes().parent_pid(child.pid()), GetCurrentProcessId());
  // The whole line must come back unchanged, with its quotes, doubled spaces if any, and non-ASCII
  // letters.
  EXPECT_EQ(processes().command_line(child.pid()), narrow(child.line()));
}

// A pid that no process has now (pids are multiples of four).
uint32_t unused_pid() {
  // A failed listing counts as an empty one, and the first candidate is then returned. If 4000000
  // is taken, 4000004 is tried next.
  const auto pids = processes().list_pids().value_or(std::vector<uint32_t>{});
  uint32_t pid = 4000000;
  while (std::find(pids.begin(), pids.end(), pid) != pids.end()) pid += 4;
  return pid;
}

TEST(WindowsProcesses, APidNobodyHasReadsAsNothing) {
  const uint32_t pid = unused_pid();
  // The calls have different ways to say nothing: empty fields here, nullopt from the two below.
  const platform::ImageAndStart image = processes().image_and_start(pid);
  EXPECT_EQ(image.path, "");
  EXPECT_EQ(image.start, 0u);
  EXPECT_EQ(processes().parent_pid(pid), std::nullopt);
  EXPECT_EQ(processes().command_line(pid), std::nullopt);
}

TEST(WindowsProcesses, SuspendAndResumeCheckTheStart) {
  DirectChild child(sleeper_line());
  ASSERT_NE(child.pid(), 0u);
  const uint64_t start = child.start();

  // A wrong start is another process: nothing is done to this one.
  EXPECT_EQ(processes().suspend(child.pid(), start + 1), ProcessActionResult::gone);
  EXPECT_EQ(child.suspend_count(), 0u);

  // From here the count goes 0, 1, 1, 0: the resume with the wrong start must leave the suspension
  // in place.
  EXPECT_EQ(processes().suspend(child.pid(), start), ProcessActionResult::done);
  EXPECT_EQ(child.suspend_count(), 1u);
  EXPECT_EQ(processes().resume(child.pid(), start + 1), ProcessActionResult::gone);
  EXPECT_EQ(child.suspend_count(), 1u);
  EXPECT_EQ(processes().resume(child.pid(), start), ProcessActionResult::done);
  EXPECT_EQ(child.suspend_count(), 0u);
}

TEST(WindowsProcesses, TerminateChecksTheStartAndSetsTheExitCode) {
  DirectChild child(sleeper_line());
  ASSERT_NE(child.pid(), 0u);
  const uint64_t start = child.start();

  // One below the real start, where the suspend test uses one above: the match is exact, not an
  // ordering.
  EXPECT_EQ(processes().terminate(child.pid(), start - 1, 5), ProcessActionResult::gone);
  EXPECT_FALSE(child.ends_within(200));

  EXPECT_EQ(processes().terminate(child.pid(), start, 5), ProcessActionResult::done);
  // Termination finishes after the call has returned, so the exit code is read only once the
  // process has ended.
  ASSERT_TRUE(child.ends_within(10000));
  EXPECT_EQ(child.exit_code(), 5u);
  // Ended but still held open by this test: no longer running, so gone.
  for (auto action : {&platform::Processes::suspend, &platform::Processes::resume}) {
    EXPECT_EQ((processes().*action)(child.pid(), start), ProcessActionResult::gone);
  }
  EXPECT_EQ(processes().terminate(child.pid(), start, 5), ProcessActionResult::gone);
}

TEST(WindowsProcesses, ActionsOnAProcessThatEndedGiveGone) {
  // Copied out because the checks come after the child object is gone; they count on the process
  // having ended with it.
  DWORD gone_pid = 0;
  uint64_t gone_start = 0;
  {
    DirectChild child(sleeper_line());
    gone_pid = child.pid();
    gone_start = child.start();
  }
  // With a pid of 0 the answers below would say nothing about an ended process.
  ASSERT_NE(gone_pid, 0u);
  EXPECT_EQ(processes().suspend(gone_pid, gone_start), ProcessActionResult::gone);
  EXPECT_EQ(processes().resume(gone_pid, gone_start), ProcessActionResult::gone);
  EXPECT_EQ(processes().terminate(gone_pid, gone_start, 1), ProcessActionResult::gone);
  const uint32_t unused = unused_pid();
  EXPECT_EQ(processes().suspend(unused, gone_start), ProcessActionResult::gone);
  EXPECT_EQ(processes().terminate(unused, gone_start, 1), ProcessActionResult::gone);
}

}  // namespace
}  // namespace brevant::testing
