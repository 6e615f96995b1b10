#include <gtest/gtest.h>

#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_test_state.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

using testing::StartupMachine;
using testing::TempFolder;

// A watch state in kill mode with clean-up, whose first startup pass has taken the baseline.
WatchState kill_mode_state(const TempFolder& state_folder) {
  WatchState state = testing::startup_test_state(state_folder.path(), true);
  state.strength = 2;
  state.act = true;
  state.clean = true;
  EXPECT_TRUE(startup_pass(state, 1000).empty());
  return state;
}

// A Startup-folder item quarantined in kill mode, put back by restore, let pass once, and
// judged again when it changes.
TEST(StartupFlow, QuarantineRestoreAllowOnceJudgeAgain) {
  fakes::FakePlatform fake;
  fake.programs.script("powershell.exe", {});
  StartupMachine machine(fake);
  TempFolder state_folder;
  WatchState state = kill_mode_state(state_folder);

  const std::string content = "powershell -w hidden -enc QUJDREVGR0hJSktMTU5PUFFSU1RV\r\n";
  const std::string item = machine.write(StartupMachine::common_startup() + "/evil.bat", content);
  std::vector<Json> cases = startup_pass(state, 1010);
  ASSERT_EQ(cases.size(), 1u);
  const std::string id = cases[0].at("key").get<std::string>();
  EXPECT_EQ(
      cases[0].at("cleanup"),
      Json::array({{{"action", "quarantined"}, {"kind", "startup folder item"}, {"where", item}}}));
  EXPECT_FALSE(std::filesystem::exists(item));
  EXPECT_TRUE(startup_pass(state, 1015).empty());  // the item is gone from the baseline

  Result<RestoreCounts> restored = restore_cleanup(state_folder.path(), id, 1020);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->restored, 1u);
  EXPECT_EQ(restored->left, 0u);
  EXPECT_EQ(machine.root().read(StartupMachine::common_startup() + "/evil.bat"), content);
  EXPECT_EQ(state_folder.read("kestrane-startup-allowed.json"),
            "[" + dump_json(to_lower(item)) + "]");

  EXPECT_TRUE(startup_pass(state, 1025).empty());
  EXPECT_EQ(state_folder.read("kestrane-startup-allowed.json"), "[]");
  EXPECT_TRUE(std::filesystem::exists(item));

  machine.write(StartupMachine::common_startup() + "/evil.bat", content + "rem changed\r\n");
  cases = startup_pass(state, 1030);
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0].at("key"), id);
}

// A Startup-folder item starts a program whose name is not text (a byte 0xFF in it): the item is
// quarantined, and the program, which no record could name, is reported once as left, its name
// shown with U+FFFD; the item's own line comes once.
TEST(StartupFlow, AProgramWhoseNameIsNotTextIsReportedAsLeft) {
  if (std::filesystem::path::preferred_separator != '/') {
    GTEST_SKIP() << "names on Windows are UTF-16: a program's name is always text there";
  }
  fakes::FakePlatform fake;
  fake.programs.script("powershell.exe", {});
  StartupMachine machine(fake);
  TempFolder state_folder;
  WatchState state = kill_mode_state(state_folder);
  std::string program = machine.write("Users/bob/AppData/Local/Temp/t\xFF.exe", "MZ");
  const std::string item = machine.write(StartupMachine::common_startup() + "/evil.bat",
                                         "start \"\" \"" + program + "\"\r\n" + program + "\r\n");
  std::vector<Json> cases = startup_pass(state, 1010);
  ASSERT_EQ(cases.size(), 1u);
  std::string shown = machine.root().path() + "/Users/bob/AppData/Local/Temp/t\xEF\xBF\xBD.exe";
  EXPECT_EQ(cases[0].at("cleanup"),
            Json::array({{{"action", "quarantined"}, {"kind", "startup folder item"}, {"where", item}},
                         {{"action", "left"},
                          {"kind", "program file"},
                          {"where", shown},
                          {"why", std::string(kNameNotTextWhy)}}}));
  EXPECT_TRUE(std::filesystem::exists(program));
}

}  // namespace
}  // namespace brevant
