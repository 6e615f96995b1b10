// The update thread's delay, its failure lines and its end after an install, and the restart
// through the scheduled task or the program file, on the fake platform.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "base/process_flags.h"
#include "fakes/fake_platform.h"
#include "update/update.h"

namespace brevant {
namespace {

// The text must be a decimal number from its first character to its last, exponent allowed;
// otherwise the delay falls back to 600 seconds. So "16s" and "5 " fail for what follows the
// digits, " 5" for the blank before them, and both hex forms fail too. Size also counts:
// 6000000000 is taken as 6e9, while 7000000000 and 1e300 give 600.
TEST(UpdateDelay, ReadsOnlyAUsableNumber) {
  struct Case {
    std::optional<std::string> value;
    double delay;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 600}, {"0", 0},       {"0.5", 0.5},  {"1e3", 1000},       {"-5", 600},
      {"NaN", 600},        {"inf", 600},   {"abc", 600},  {"", 600},           {" 5", 600},
      {"5 ", 600},         {"1e300", 600}, {"\xff", 600}, {"6000000000", 6e9}, {"7000000000", 600},
      {"0x10", 600},       {"0x1p4", 600}, {"16s", 600},  {"1e3x", 600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(update_delay(c.value), c.delay) << c.value.value_or("unset");
}

// The loop reports its end through two process-wide flags, so the fixture clears them before and
// after each test; one left set would leak into the next test of the same program.
class UpdateLoop : public ::testing::Test {
 protected:
  UpdateLoop() {
    restart_after_update = false;
    stop_requested = false;
  }
  ~UpdateLoop() override {
    restart_after_update = false;
    stop_requested = false;
  }

  // Runs the loop over the outcomes; after the last one it ends as after an install.
  void run(double delay, std::deque<UpdateOutcome> outcomes) {
    // This install guarantees an end, so there is one check more than the outcomes given. Without
    // it the next check would call front() on an empty queue.
    outcomes.push_back(Installed{"1.3.0"});
    run_update_loop_with(delay, {[&](std::string_view base) {
                                   bases.emplace_back(base);
                                   UpdateOutcome next = outcomes.front();
                                   outcomes.pop_front();
                                   return next;
                                 },
                                 [&](double seconds) { waits.push_back(seconds); }});
  }

  fakes::FakePlatform fake;
  std::vector<std::string> bases;
  std::vector<double> waits;
};

TEST_F(UpdateLoop, FirstWaitIsSpreadAndLaterOnesAreHours) {
  run(600, {NothingNewer{}});
  ASSERT_EQ(waits.size(), 2u);
  // Each wait is spread from 0.6 to 1.4 times its middle: 600 seconds gives 360 to 840, and 21600
  // seconds, six hours, gives 12960 to 30240.
  EXPECT_GE(waits[0], 360);
  EXPECT_LE(waits[0], 840);
  EXPECT_GE(waits[1], 12960);
  EXPECT_LE(waits[1], 30240);
  waits.clear();
  run(0, {});
  EXPECT_EQ(waits, std::vector<double>{0});
}

TEST_F(UpdateLoop, ARepeatedFailureIsPrintedOnceUntilACheckFindsNothing) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The second "site down" stays silent because it repeats the failure just printed. NothingNewer
  // ends that memory, so the third one prints again, and "other" prints because its text differs.
  run(0, {UpdateFailed{"site down"}, UpdateFailed{"site down"}, NothingNewer{},
          UpdateFailed{"site down"}, UpdateFailed{"other"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brevant: could not update itself: site down\n"
            "brevant: could not update itself: site down\n"
            "brevant: could not update itself: other\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "brevant: updated itself from 1.2.0 to 1.3.0; starting the new version\n");
  EXPECT_TRUE(restart_after_update.load());
  EXPECT_TRUE(stop_requested.load());
  EXPECT_EQ(bases.size(), 6u);
}

TEST_F(UpdateLoop, TheBaseIsReadAgainAtEveryCheck) {
  fake.environment.set("BREVANT_UPDATE_BASE", "https://127.0.0.1:1/a");
  run(0, {NothingNewer{}});
  EXPECT_EQ(bases, (std::vector<std::string>{"https://127.0.0.1:1/a", "https://127.0.0.1:1/a"}));
}

TEST(StartNewVersion, ThroughTheTaskWhenItExists) {
  fakes::FakePlatform fake;
  fake.programs.script("schtasks.exe", {});
  fake.programs.script("cmd.exe", {});
  ::testing::internal::CaptureStderr();
  // Four pings to the local address take about three seconds, which delays the task's start, and
  // the single & runs schtasks whatever ping returned.
  start_new_version("/opt/brevant/brevant", {"run"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto starts = fake.programs.starts();
  ASSERT_FALSE(starts.empty());
  // start_detached is recorded like every start.
  EXPECT_EQ(starts.back(),
            (std::vector<std::string>{"cmd.exe", "/c",
                                      "ping -n 4 127.0.0.1 >nul & schtasks /Run /TN brevant"}));
}

TEST(StartNewVersion, TheProgramFileWithTheSameArgumentsOtherwise) {
  fakes::FakePlatform fake;
  // Exit code 1 stands for a missing task, so the program file is started directly. That program
  // is not scripted, so its start fails, yet the attempt is still recorded with its arguments in
  // order.
  fake.programs.script("schtasks.exe", {.exit_code = 1});
  ::testing::internal::CaptureStderr();
  start_new_version("/opt/brevant/brevant", {"--state-dir", "/x", "run", "--mode", "report"});
  EXPECT_EQ(fake.programs.starts().back(),
            (std::vector<std::string>{"/opt/brevant/brevant", "--state-dir", "/x", "run", "--mode",
                                      "report"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brevant: the new version could not be started: no such program\n");
}

}  // namespace
}  // namespace brevant
