// The startup pass joined to the watch engine: the session plugs it into the watch cycle, the
// cycle runs it, and the baseline it writes is what the next session loads.
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "base/unicode.h"
#include "fakes/fake_platform.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_win.h"
#include "support/temp_folder.h"
#include "watch/watch.h"
#include "watch/watch_world.h"

namespace brevant {
namespace {

using testing::kMachineRun;
using testing::StartupMachine;
using testing::TempFolder;

constexpr std::string_view kRisky = "powershell -w hidden -enc QUJDREVGR0hJSktMTU5PUFFSU1RV";
const std::string kRunKey = "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string run_entry_key(std::string_view name) {
  return kRunKey + " : " + std::string(name);
}

std::vector<std::string> names(const std::vector<Json>& cases) {
  std::vector<std::string> out;
  for (const Json& c : cases) out.push_back(c.value("name", ""));
  return out;
}

class StartupWiring : public ::testing::Test {
 protected:
  StartupWiring() {
    fake.clock.set_unix(now);
    fake.programs.script("powershell.exe", {});
    fake.processes.add({.pid = 4242, .parent = 0, .name = "brevant", .path = "/b", .start = 300});
  }

  // A session as `run` starts it (memory loaded, the neighbours of this build), its threads
  // not started. The web watch is left out: it is not this test's matter.
  WatchSession start_session() {
    WatchSession session =
        start_watch_session_with(state_folder.path(), testing::kSalt, "pause", true, false, 20, {},
                                 [](std::string, std::function<void()>) { return true; });
    session.state->lock()->web.reset();
    return session;
  }

  std::vector<Json> step_after(WatchSession& session, double seconds) {
    now += seconds;
    fake.clock.set_unix(now);
    return watch_step(session);
  }

  fakes::FakePlatform fake;
  StartupMachine machine{fake};
  TempFolder state_folder;
  double now = testing::kT0;
};

TEST_F(StartupWiring, BaselineFirstThenNewEntriesAcrossARestart) {
  machine.run_value(kMachineRun, "Known", kRisky);
  {
    WatchSession session = start_session();
    {
      auto state = session.state->lock();
      ASSERT_TRUE(state->neighbours.startup_pass);
      ASSERT_TRUE(state->startup_baseline);
      EXPECT_TRUE(state->startup_baseline->baseline_new);  // no file yet
    }
    // The first cycle only records what is there, risky or not.
    EXPECT_TRUE(step_after(session, 0).empty());
    std::optional<Json> written = parse_json(state_folder.read("kestrane-startup.json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (Json{{to_lower(run_entry_key("Known")), short_hash(kRisky)}}));

    // A Run value added afterwards is judged by the next cycle that passes the gate.
    machine.run_value(kMachineRun, "Updater", kRisky);
    EXPECT_TRUE(step_after(session, 4).empty());
    std::vector<Json> cases = step_after(session, 1);
    ASSERT_EQ(names(cases), std::vector<std::string>{"Run : Updater"});
    const Json& found = cases[0];
    EXPECT_EQ(found["key"],
              make_case_id(testing::kSalt, "startup:" + to_lower(run_entry_key("Updater"))));
    EXPECT_EQ(found["level"], "SUSPECT");
    EXPECT_EQ(found["path"], run_entry_key("Updater"));
    EXPECT_EQ(found["persistence"],
              Json::array({{{"kind", "startup entry"}, {"where", run_entry_key("Updater")}}}));
    EXPECT_FALSE(found.contains("cleanup"));  // pause mode disables nothing
    EXPECT_TRUE(step_after(session, 5).empty());
  }

  // A restart reads the baseline back: the known entries are not judged again, a new one is.
  machine.run_value(kMachineRun, "Third", kRisky);
  WatchSession restarted = start_session();
  {
    auto state = restarted.state->lock();
    ASSERT_TRUE(state->startup_baseline);
    EXPECT_FALSE(state->startup_baseline->baseline_new);
    EXPECT_EQ(state->startup_baseline->fingerprints.size(), 2u);
  }
  EXPECT_EQ(names(step_after(restarted, 60)), std::vector<std::string>{"Run : Third"});
  EXPECT_TRUE(step_after(restarted, 5).empty());
  EXPECT_EQ(parse_json(state_folder.read("kestrane-startup.json"))->size(), 3u);
}

}  // namespace
}  // namespace brevant
