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

// A Startup-folder item quarantined in kill mode, put back by restore, let pass once, and
// judged again when it changes.
TEST(StartupFlow, QuarantineRestoreAllowOnceJudgeAgain) {
  fakes::FakePlatform fake;
  fake.programs.script("powershell.exe", {});
  StartupMachine machine(fake);
  TempFolder state_folder;
  WatchState state = testing::startup_test_state(state_folder.path(), true);
  state.strength = 2;
  state.act = true;
  state.clean = true;
  EXPECT_TRUE(startup_pass(state, 1000).empty());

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

}  // namespace
}  // namespace brevant
