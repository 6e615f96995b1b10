/*
 * Runs judge_startup_entry on hand-made startup entries and checks both of its results: the
 * finding it returns as JSON, and the clean-up it carries out when the state allows that. An entry
 * that scores too low or belongs to a trusted case gives no finding. Programs are started through
 * a fake that notes their words, so the tests read the PowerShell scripts instead of running them.
 * Records and quarantined files land in a temporary state folder, under names built from the
 * finding's key.
 */
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "base/unicode.h"
#include "fakes/fake_platform.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_test_state.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

using testing::StartupMachine;
using testing::TempFolder;

const std::string kRunKey = "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kRisky = "powershell -w hidden -enc QUJDREVGR0hJSktMTU5PUFFSU1RV";
// The half second shows that times are cut to whole seconds: findings and records carry
// 1700000000.
constexpr double kNow = 1700000000.5;

// The key joins registry key and value name with " : ", and the fingerprint is the hash of the
// command. The last field of RunValue says whether the value is expandable.
StartupEntry run_entry(const std::string& name, const std::string& command) {
  return {kRunKey + " : " + name, short_hash(command), "startup entry",
          RunValue{kRunKey, name, command, false}};
}

// The 2 is the start type, and it stands both in the hashed text and in the Service item, so the
// two must be changed together.
StartupEntry service_entry(const std::string& name, const std::string& image) {
  return {name, short_hash("2|" + image), "service", Service{name, image, 2}};
}

// The path must end in a backslash, because path and name are joined as they are: "\\" and
// "brevant" give the key "\brevant".
StartupEntry task_entry(const std::string& path, const std::string& name) {
  return {path + name, "0:1", "scheduled task", TaskFile{"/nowhere", path, name}};
}

class JudgeStartupEntry : public ::testing::Test {
 protected:
  void SetUp() override { fake.programs.script("powershell.exe", {}); }

  // Clean-up needs all three of these settings and a state folder; the cases of
  // OnlyKillModeWithCleanUpActs each leave out at least one.
  void kill_mode() {
    state.strength = 2;
    state.act = true;
    state.clean = true;
  }
  // The scripts PowerShell was started with.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    // The script is the last word, right after -Command.
    for (const auto& words : fake.programs.starts()) out.push_back(words.back());
    return out;
  }
  std::string record_of(const Json& found) const {
    return state_folder.read("cleanup/" + found.at("key").get<std::string>() + ".json");
  }

  // The order of these members matters, since they are built from top to bottom: machine takes a
  // reference to fake, and state takes the path of state_folder.
  fakes::FakePlatform fake;
  StartupMachine machine{fake};
  TempFolder state_folder;
  WatchState state = testing::startup_test_state(state_folder.path(), false);
};

TEST_F(JudgeStartupEntry, TheExactCaseOfARunValue) {
  // The score is 3 for the risky command line plus 2 for the fresh entry. These 5 points from two
  // categories make SUSPECT. The name is what follows the last backslash of the key.
  std::optional<Json> found =
      judge_startup_entry(state, run_entry("Updater", kRisky), kRisky, kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(dump_json(*found),
            R"({"categories":["behaviour","identity"],"first_seen":1700000000,)"
            R"("key":"1982c21ba8dab0768418259b03e62f3b","level":"SUSPECT","name":"Run : Updater",)"
            R"("observed_at":1700000000,"parent":"",)"
            R"("path":"HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater",)"
            R"("persistence":[{"kind":"startup entry",)"
            R"("where":"HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater"}],)"
            R"("remotes":[],"score":5,"signals":[{"category":"behaviour",)"
            R"("evidence":"A new startup entry was added that runs: encoded PowerShell command, )"
            R"(hidden window.","id":"risky_command_line","points":3},{"category":"identity",)"
            R"("evidence":"This startup entry was added while Kestrane was watching.",)"
            R"("id":"fresh_file","points":2}]})");
  EXPECT_TRUE(fake.programs.starts().empty());
}

TEST_F(JudgeStartupEntry, KillModeRemovesTheRunValueAfterRecordingIt) {
  kill_mode();
  std::optional<Json> found =
      judge_startup_entry(state, run_entry("Updater", kRisky), kRisky, kNow);
  ASSERT_TRUE(found);
  // Stops the test here if nothing was started, because the next check reads the first start.
  ASSERT_EQ(fake.programs.starts().size(), 1u);
  EXPECT_EQ(fake.programs.starts()[0],
            (std::vector<std::string>{
                "powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                "$ErrorActionPreference='Stop'; Remove-ItemProperty -LiteralPath "
                "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' -Name 'Updater'"}));
  // The record keeps the key, name, command and expand flag of the value, which the registry no
  // longer holds once it is removed. kRisky can be pasted into the JSON text as it is because it
  // has no quotes or backslashes to escape.
  EXPECT_EQ(
      record_of(*found),
      R"({"at":1700000000,"steps":[{"do":"run","expand":false,)"
      R"("key":"HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",)"
      R"("kind":"startup entry","name":"Updater","value":")" +
          kRisky +
          R"(",)"
          R"("where":"HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater"}]})");
  EXPECT_EQ(dump_json(found->at("cleanup")),
            R"([{"action":"disabled","kind":"startup entry",)"
            R"("where":"HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater"}])");
}

TEST_F(JudgeStartupEntry, PolicyAdjustmentsMoveTheScore) {
  std::string both = kRisky + " C:\\Users\\Public\\x.exe";
  struct Case {
    std::string name;
    PolicyTable policy;
    std::string command;
    std::optional<int64_t> score;
  };
  // With both signals the sum is 3 + 3 + 2 = 8, and raising two of them by 2 gives 12. The fresh
  // file's 2 points ignore the policy, or the third case would give 6. Lowering the risky command
  // line by 2 leaves 1 + 2 = 3, which is only WATCH and gives no finding.
  const Case cases[] = {
      {"both signals", {}, both, 8},
      {"raised by two", {{"risky_command_line", 2}, {"runs_from_temp", 2}}, both, 12},
      {"fresh file is not adjusted", {{"fresh_file", -2}}, both, 8},
      {"lowered to watch", {{"risky_command_line", -2}}, kRisky, std::nullopt},
      {"lowered to nothing",
       {{"risky_command_line", -3}, {"runs_from_temp", -3}},
       both,
       std::nullopt},
      {"harmless", {}, "C:\\Program Files\\App\\app.exe /background", std::nullopt},
      {"temporary folder through a variable", {}, "cmd /c start %TEMP%\\a.exe", 5},
  };
  for (const Case& c : cases) {
    state.policy = c.policy;
    std::optional<Json> found =
        judge_startup_entry(state, run_entry("V", c.command), c.command, kNow);
    ASSERT_EQ(found.has_value(), c.score.has_value()) << c.name;
    // Both sides are empty here, so there is no expected score to read.
    if (!found) continue;
    EXPECT_EQ(found->at("score"), *c.score) << c.name;
    EXPECT_EQ(found->at("level"), "SUSPECT") << c.name;
  }
}

TEST_F(JudgeStartupEntry, ATrustedCaseGivesNothingAndTouchesNothing) {
  kill_mode();
  StartupEntry entry = run_entry("Updater", kRisky);
  // Trust is looked up by a case id made from the salt and the lower-cased key. It has to be built
  // here just as the judge builds it, or the entry would be reported and cleaned up.
  state.trusted_cases.insert(make_case_id(state.salt, "startup:" + to_lower(entry.key)));
  EXPECT_FALSE(judge_startup_entry(state, entry, kRisky, kNow));
  EXPECT_TRUE(fake.programs.starts().empty());
}

TEST_F(JudgeStartupEntry, OnlyKillModeWithCleanUpActs) {
  struct Case {
    std::string name;
    bool act;
    uint8_t strength;
    bool clean;
    bool state_folder;
  };
  const Case cases[] = {{"report", false, 0, true, true},
                        {"pause", true, 0, true, true},
                        {"decide", true, 1, true, true},
                        {"clean-up off", true, 2, false, true},
                        {"no state folder", true, 2, true, false}};
  for (const Case& c : cases) {
    state.act = c.act;
    state.strength = c.strength;
    state.clean = c.clean;
    // The optional is spelled out because a plain string and nullopt have no common type for the
    // two branches.
    state.state_folder =
        c.state_folder ? std::optional<std::string>(state_folder.path()) : std::nullopt;
    std::optional<Json> found =
        judge_startup_entry(state, run_entry("Updater", kRisky), kRisky, kNow);
    ASSERT_TRUE(found) << c.name;
    EXPECT_FALSE(found->contains("cleanup")) << c.name;
  }
  // The fake gathers starts over the whole test, so one check after the loop covers all the cases.
  EXPECT_TRUE(fake.programs.starts().empty());
  EXPECT_FALSE(state_folder.exists("cleanup"));
}

TEST_F(JudgeStartupEntry, TheAgentsOwnServiceAndTaskAreLeftAlone) {
  kill_mode();
  std::string program = machine.write("Users/Public/brevant.exe", "MZ");
  // The names differ in letter case and one has a suffix, yet all three must be recognised. The
  // program lies in a public folder and the command is risky, so each entry is still reported;
  // only stopping or disabling it is ruled out.
  for (const StartupEntry& entry :
       {service_entry("Brevant", program), service_entry("BREVANT-service", program),
        task_entry("\\", "brevant")}) {
    std::optional<Json> found = judge_startup_entry(state, entry, kRisky + " " + program, kNow);
    ASSERT_TRUE(found) << entry.key;
  }
  for (const std::string& script : scripts()) {
    EXPECT_EQ(script.find("Stop-Service"), std::string::npos) << script;
    EXPECT_EQ(script.find("Disable-ScheduledTask"), std::string::npos) << script;
  }
}

TEST_F(JudgeStartupEntry, WildcardCharactersNameExactlyOneItem) {
  kill_mode();
  std::string name = "a*b?[c]";
  judge_startup_entry(state, run_entry(name, kRisky), kRisky, kNow);
  judge_startup_entry(state, service_entry(name, "C:\\Users\\Public\\s.exe"),
                      "C:\\Users\\Public\\s.exe", kNow);
  // Remove-ItemProperty and Stop-Service read -Name as a pattern, so each wildcard character gets
  // a backtick. Set-Service takes the name literally, and a backtick there would name another
  // service. A failed stop is passed over, so the service is still disabled.
  EXPECT_EQ(
      scripts(),
      (std::vector<std::string>{
          "$ErrorActionPreference='Stop'; Remove-ItemProperty -LiteralPath "
          "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' -Name 'a`*b`?`[c`]'",
          "$ErrorActionPreference='Stop'; Stop-Service -Name 'a`*b`?`[c`]' -Force "
          "-ErrorAction SilentlyContinue; Set-Service -Name 'a*b?[c]' -StartupType Disabled"}));
}

TEST_F(JudgeStartupEntry, AServiceProgramInAPublicFolderIsQuarantined) {
  kill_mode();
  std::string program = machine.write("Users/Public/svc.exe", "MZ payload");
  StartupEntry entry = service_entry("EvilSvc", program);
  std::optional<Json> found = judge_startup_entry(state, entry, program, kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("score"), 5);
  // The service is disabled first, then its program is moved out of the public folder into
  // quarantine with its content unchanged. The score of 5 is 3 for the folder and 2 for the fresh
  // entry.
  EXPECT_EQ(
      found->at("cleanup"),
      Json::array({{{"action", "disabled"}, {"kind", "service"}, {"where", "EvilSvc"}},
                   {{"action", "quarantined"}, {"kind", "program file"}, {"where", program}}}));
  EXPECT_FALSE(machine.root().exists("Users/Public/svc.exe"));
  std::string kept = "quarantine/" + found->at("key").get<std::string>() + "/00-svc.exe";
  EXPECT_EQ(state_folder.read(kept), "MZ payload");
}

TEST_F(JudgeStartupEntry, TheCaseNameIsTheKeysLastPart) {
  struct Case {
    StartupEntry entry;
    std::string name;
  };
  // Both backslash and slash end a part. A task without a name leaves a key that ends in a
  // backslash, so the last part is empty and the fixed text "startup entry" stands in.
  const Case cases[] = {
      {task_entry("\\Microsoft\\Windows\\Foo\\", "Bar"), "Bar"},
      {run_entry("Updater", kRisky), "Run : Updater"},
      {task_entry("\\Foo\\", ""), "startup entry"},
      {{"/srv/Users/Public/x.lnk", "0:1", "startup folder item", FolderItem{}}, "x.lnk"}};
  for (const Case& c : cases) {
    std::optional<Json> found = judge_startup_entry(state, c.entry, kRisky, kNow);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("name"), c.name);
  }
}

}  // namespace
}  // namespace brevant
