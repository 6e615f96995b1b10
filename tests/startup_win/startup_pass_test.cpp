/*
 * Drives startup_pass over a fake registry and task folder and checks the cases it returns, the
 * baseline it keeps and the list of allowed items. Each pass compares the entries it finds with
 * the stored fingerprints, judges new or changed ones and records what is there now. The state
 * carries the fingerprints and the time of the last pass from call to call, so the times given
 * must be at least five seconds apart unless the gate itself is under test.
 */
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "startup_win/read_hook_files.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_test_state.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

using testing::kMachineRun;
using testing::StartupMachine;
using testing::TempFolder;

constexpr std::string_view kRisky = "powershell -w hidden -enc QUJDREVGR0hJSktMTU5PUFFSU1RV";
// Baseline keys are in lower case, although the tests add the value as "Updater" under a key with
// capitals.
const std::string kUpdaterKey =
    "hklm:\\software\\microsoft\\windows\\currentversion\\run : updater";

class StartupPass : public ::testing::Test {
 protected:
  void SetUp() override { fake.programs.script("powershell.exe", {}); }

  std::string baseline_text() const { return state_folder.read("kestrane-startup.json"); }
  std::string allowed_text() const { return state_folder.read("kestrane-startup-allowed.json"); }
  void write_allowed(std::string_view text) const {
    state_folder.write("kestrane-startup-allowed.json", text);
  }
  std::vector<std::string> case_paths(const std::vector<Json>& cases) const {
    std::vector<std::string> paths;
    for (const Json& found : cases) paths.push_back(found.at("path").get<std::string>());
    return paths;
  }

  fakes::FakePlatform fake;
  StartupMachine machine{fake};
  TempFolder state_folder;
  // The baseline starts empty but not marked new, so whatever the first pass finds counts as a new
  // entry and is judged. Tests of the recording pass replace this state with one marked new.
  WatchState state = testing::startup_test_state(state_folder.path(), false);
};

TEST_F(StartupPass, FirstPassWithoutAFileOnlyRecords) {
  state = testing::startup_test_state(state_folder.path(), true);
  machine.run_value(kMachineRun, "Updater", kRisky);
  machine.service("Svc", 0x10, 2, "C:\\Users\\Public\\svc.exe");
  write_allowed(R"(["svc"])");

  // Both entries are recorded without a case, and the allowance for "svc" is not used up, since
  // nothing was judged. The mark is then cleared, so the next pass does judge.
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  EXPECT_EQ(baseline_text(), "{\"" + std::string("hklm:\\\\software\\\\microsoft\\\\windows\\\\") +
                                 "currentversion\\\\run : updater\":\"" + short_hash(kRisky) +
                                 "\",\"svc\":\"55cef9fffe2a1327\"}");
  EXPECT_TRUE(testing::reads_as_baseline(baseline_text()));
  EXPECT_EQ(allowed_text(), R"(["svc"])");
  EXPECT_FALSE(state.startup_baseline->baseline_new);
  EXPECT_EQ(state.startup_passed_at, 1000);
}

TEST_F(StartupPass, GateOfFiveSeconds) {
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  machine.run_value(kMachineRun, "Updater", kRisky);
  std::size_t asked = fake.registry.calls();
  // Three seconds after the last pass the call returns early and leaves startup_passed_at alone,
  // so the wait still counts from 1000 and 1005 is just late enough.
  EXPECT_TRUE(startup_pass(state, 1003).empty());
  EXPECT_EQ(fake.registry.calls(), asked);  // nothing enumerated
  EXPECT_EQ(state.startup_passed_at, 1000);
  EXPECT_EQ(startup_pass(state, 1005).size(), 1u);
  // A clock that went back still passes.
  machine.run_value(kMachineRun, "Second", kRisky);
  // 10 is far below 1005; if only the elapsed time counted, passes would stop until the clock
  // caught up.
  EXPECT_EQ(startup_pass(state, 10).size(), 1u);
  EXPECT_EQ(state.startup_passed_at, 10);
}

TEST_F(StartupPass, ChangedDataIsJudgedAgainButLetterCaseAloneIsNot) {
  machine.run_value(kMachineRun, "Updater", "C:\\Program Files\\u.exe");
  // The stored key is in lower case and the registry's spelling is not, yet the two must match for
  // the first pass to find nothing changed.
  state.startup_baseline
      ->fingerprints["hklm:\\software\\microsoft\\windows\\currentversion\\run : updater"] =
      short_hash("C:\\Program Files\\u.exe");
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  EXPECT_FALSE(state_folder.exists("kestrane-startup.json"));  // nothing changed

  fake.registry.clear();
  machine.run_value(kMachineRun, "Updater", kRisky);
  std::vector<Json> cases = startup_pass(state, 1010);
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(state.startup_baseline->fingerprints.at(kUpdaterKey), short_hash(kRisky));
  EXPECT_TRUE(startup_pass(state, 1020).empty());
}

TEST_F(StartupPass, OnlyTheFirstTwentyNewEntriesAreJudged) {
  for (int i = 0; i < 25; ++i) {
    // Counting from 100 keeps each name at three digits, so text order and number order agree and
    // the twenty judged are V100 to V119.
    machine.run_value(kMachineRun, "V" + std::to_string(100 + i), kRisky);
  }
  std::vector<Json> cases = startup_pass(state, 1000);
  ASSERT_EQ(cases.size(), 20u);
  EXPECT_EQ(cases.front().at("name"), "Run : V100");
  EXPECT_EQ(cases.back().at("name"), "Run : V119");
  // The five entries over the limit are recorded as well, so the pass at 1010 already knows them
  // and gives no case.
  EXPECT_EQ(state.startup_baseline->fingerprints.size(), 25u);
  EXPECT_TRUE(startup_pass(state, 1010).empty());
}

TEST_F(StartupPass, AnAllowedElementIsUsedUpOnce) {
  machine.run_value(kMachineRun, "Updater", kRisky);
  write_allowed("[\"" + std::string("hklm:\\\\software\\\\microsoft\\\\windows\\\\currentversion") +
                "\\\\run : updater\"]");
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  EXPECT_EQ(allowed_text(), "[]");
  // The allowed entry still gets its fingerprint, so later passes treat it as known although its
  // allowance is gone.
  EXPECT_EQ(state.startup_baseline->fingerprints.at(kUpdaterKey), short_hash(kRisky));
}

TEST_F(StartupPass, AnAllowedElementWithCapitalsNeverMatches) {
  machine.run_value(kMachineRun, "Updater", kRisky);
  std::string capitals =
      R"(["HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater"])";
  write_allowed(capitals);
  // Elements are compared as written with the lower-case key, so this one neither prevents the
  // case nor leaves the list.
  EXPECT_EQ(startup_pass(state, 1000).size(), 1u);
  EXPECT_EQ(allowed_text(), capitals);
}

TEST_F(StartupPass, ABaselineThatIsNotABaselineStartsOver) {
  // What the watch engine's loader does with {"k":5}: an empty baseline marked new.
  ASSERT_FALSE(testing::reads_as_baseline(R"({"k":5})"));
  state = testing::startup_test_state(state_folder.path(), true);
  machine.run_value(kMachineRun, "Updater", kRisky);
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  EXPECT_EQ(state.startup_baseline->fingerprints.size(), 1u);
}

TEST_F(StartupPass, WithoutABaselinePathNothingHappens) {
  machine.run_value(kMachineRun, "Updater", kRisky);
  for (std::optional<StartupBaseline> baseline :
       {std::optional<StartupBaseline>(), std::optional<StartupBaseline>(StartupBaseline{})}) {
    state.startup_baseline = baseline;
    // Adding 10 puts the call past the five-second gate, so the empty result can only come from
    // the baseline.
    EXPECT_TRUE(startup_pass(state, state.startup_passed_at + 10).empty());
    EXPECT_EQ(fake.registry.calls(), 0u);
  }
}

TEST_F(StartupPass, GoneEntriesAreDroppedAndComeBackAsNew) {
  machine.run_value(kMachineRun, "Updater", kRisky);
  EXPECT_EQ(startup_pass(state, 1000).size(), 1u);
  std::string written = baseline_text();
  fake.registry.clear();
  EXPECT_TRUE(startup_pass(state, 1010).empty());
  EXPECT_EQ(baseline_text(), "{}");
  machine.run_value(kMachineRun, "Updater", kRisky);
  // Dropping the entry also forgot its fingerprint, so the same data is judged a second time.
  EXPECT_EQ(startup_pass(state, 1020).size(), 1u);
  EXPECT_EQ(baseline_text(), written);
}

TEST_F(StartupPass, AnElementAddedWhileThePassRunsSurvives) {
  std::string task = machine.write(StartupMachine::task_file("Hook"), "<Command>x.exe</Command>");
  machine.run_value(kMachineRun, "Updater", kRisky);
  write_allowed("[\"" + std::string("hklm:\\\\software\\\\microsoft\\\\windows\\\\currentversion") +
                "\\\\run : updater\"]");
  // The restore command of another process adds an element while the pass reads the task.
  testing::ReadHookFiles files(fake.files, task,
                               [&] { allow_startup_item(state_folder.path(), "\\Later"); });
  // The copy keeps the rest of the fake platform and replaces only the file system. The hook is
  // declared before the scope and so outlives it.
  platform::Platform hooked = platform::current();
  hooked.files = &files;
  platform::ScopedPlatform scope(hooked);
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  // The used element is gone and the one added during the pass is kept, so the pass must remove
  // its own element from the list as it stands at the end; writing back an earlier copy would lose
  // "\later".
  EXPECT_EQ(allowed_text(), R"(["\\later"])");
}

}  // namespace
}  // namespace brevant
