#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "main/main.h"
#include "support/run_cli.h"
#include "support/stand_in_powershell.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::recorded_words;
using testing::run_cli;
using testing::StandInPowerShell;
using testing::TempFolder;

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kRunKey = "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kNothing = "0 thing(s) put back. Nothing was cleaned up under that case.\n";
// Starts with a space because it follows the count sentence on the same line.
const std::string kOneLeft =
    " 1 could not be put back; run this again as root or an administrator.\n";

class RestoreCommand : public ::testing::Test {
 protected:
  testing::CliRun restore(const std::string& id = kId) {
    return run_cli({"--state-dir", dir.file("state"), "restore", id});
  }
  std::string record_name() const { return "state/cleanup/" + kId + ".json"; }
  // Replaces the whole record of the case. Its time is 1, so a later rewrite can be recognised by
  // its time.
  void record(const std::vector<Json>& steps) {
    dir.write(record_name(), dump_json(Json{{"at", 1}, {"steps", steps}}));
  }
  // Puts the bytes into quarantine and returns the step that describes them. The mode is a decimal
  // number: 438 is octal 0666 and 292 is octal 0444. The kept file's name is fixed, so one record
  // can use only one such step.
  Json quarantined(const std::string& where, std::string_view bytes, int mode,
                   std::string_view kind = "program file") {
    std::string kept = dir.write("state/quarantine/" + kId + "/00-f", bytes);
    chmod(kept.c_str(), 0444);
    return {{"do", "moved"}, {"kind", kind}, {"where", where}, {"kept", kept},
            {"mode", mode},  {"uid", 0},     {"gid", 0}};
  }
  // The other sort of step: a registry value under a Run key, stored with the key, name and value
  // needed to write it again.
  Json run_step() {
    return {{"do", "run"},
            {"kind", "startup entry"},
            {"where", kRunKey + " : Up"},
            {"key", kRunKey},
            {"name", "Up"},
            {"value", "c:\\x.exe"},
            {"expand", false}};
  }
  // Names at the top level only, sorted because directory iteration has no fixed order.
  std::vector<std::string> state_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("state"))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder dir;
  StandInPowerShell powershell;
};

TEST_F(RestoreCommand, NothingToRestore) {
  auto run = run_cli({"--state-dir", dir.file("state"), "restore"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "brevant: Give the case id: brevant restore <case>\n");

  // An id in capitals and a well-formed id without a record get the same answer.
  for (std::string id : {std::string("0123456789ABCDEF0123456789ABCDEF"), kId}) {
    run = restore(id);
    EXPECT_EQ(run.status, 0) << id;
    EXPECT_EQ(run.out, kNothing) << id;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(dir.exists("state"));  // a restore that finds nothing creates nothing

  // A record whose only step had failed holds nothing to put back: the record is dropped, but the
  // case is not trusted.
  record({{{"do", "failed"}, {"kind", "program file"}, {"where", "/x"}}});
  run = restore();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kNothing);
  EXPECT_FALSE(dir.exists(record_name()));
  EXPECT_FALSE(dir.exists("state/trusted.json"));
}

TEST_F(RestoreCommand, PutsAProgramFileBackAndTrustsTheCase) {
  std::string where = dir.file("apps/new/tool.exe");
  // The length 4 is given because the bytes contain a NUL, at which a plain C string would end.
  record({quarantined(where, std::string("MZ\0\x90", 4), 292)});
  auto run = restore();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "1 thing(s) put back.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir.read("apps/new/tool.exe"), std::string("MZ\0\x90", 4));
  struct stat st {};
  ASSERT_EQ(stat(where.c_str(), &st), 0);
  // The step's mode 292 is octal 0444, so no write bit may be set.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(dir.read("state/trusted.json"), "[\"" + kId + "\"]");
  EXPECT_EQ(dir.read("state/decisions.json"), R"([{"action":"release","key":")" + kId + "\"}]");
  EXPECT_EQ(state_files(), (std::vector<std::string>{".lock", "cleanup", "decisions.json",
                                                     "quarantine", "trusted.json"}));
  // The list above has no such file, and reading it gives empty text: putting back a program file
  // allows no startup entry.
  EXPECT_EQ(dir.read("state/kestrane-startup-allowed.json"), "");
  EXPECT_TRUE(powershell.calls().empty());

  // The first restore used up the record, so the same case now has nothing left.
  run = restore();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kNothing);
}

TEST_F(RestoreCommand, AStartupFolderItemIsAllowedLowerCased) {
  record({quarantined(dir.file("Start/Evil.LNK"), "lnk", 438, "startup folder item")});
  auto run = restore();
  EXPECT_EQ(run.out, "1 thing(s) put back.\n");
  // The kind of the step, startup folder item, is what puts its path on the allowed list.
  Json allowed = Json::array({to_lower(dir.file("Start/Evil.LNK"))});
  EXPECT_EQ(dir.read("state/kestrane-startup-allowed.json"), dump_json(allowed));
}

TEST_F(RestoreCommand, AnOccupiedPlaceKeepsTheStep) {
  std::string where = dir.write("apps/tool.exe", "someone's new file");
  Json step = quarantined(where, "old", 438);
  record({step});
  auto run = restore();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "0 thing(s) put back." + kOneLeft);
  EXPECT_EQ(dir.read("apps/tool.exe"), "someone's new file");
  auto kept = parse_json(dir.read(record_name()));
  // The step stays as it was, but the record is written anew: its time is no longer the 1 set by
  // record().
  EXPECT_EQ(kept->at("steps"), Json::array({step}));
  EXPECT_GT(kept->at("at").get<int64_t>(), 1000000000);
  EXPECT_FALSE(dir.exists("state/trusted.json"));
}

TEST_F(RestoreCommand, TheRunValueIsUndoneFirst) {
  std::string where = dir.file("apps/tool.exe");
  Json moved = quarantined(where, "bytes", 438);
  record({moved, run_step()});
  auto run = restore();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "2 thing(s) put back.\n");
  // The command is built from the step's key, name and value. With expand false the value is
  // written with type String.
  EXPECT_EQ(powershell.calls(),
            (std::vector<std::string>{recorded_words(
                {"-NoProfile", "-NonInteractive", "-Command",
                 "$ErrorActionPreference='Stop'; New-ItemProperty -LiteralPath '" + kRunKey +
                     "' -Name 'Up' -Value 'c:\\x.exe' -PropertyType String -Force | Out-Null"})}));
  EXPECT_EQ(dir.read("apps/tool.exe"), "bytes");
  // The entry is the step's where text in lower case. The file holds JSON, which doubles each
  // backslash, and the C++ literal doubles them again. The program file adds no entry.
  EXPECT_EQ(
      dir.read("state/kestrane-startup-allowed.json"),
      "[\"" +
          std::string("hklm:\\\\software\\\\microsoft\\\\windows\\\\currentversion\\\\run : up") +
          "\"]");

  // Again with PowerShell failing: the file comes back, the run value stays in the record.
  std::filesystem::remove(where);
  record({quarantined(where, "bytes", 438), run_step()});
  std::filesystem::remove(dir.file("state/kestrane-startup-allowed.json"));
  powershell.answer("", 1);
  run = restore();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "1 thing(s) put back." + kOneLeft);
  // The file that came back is no longer in the record, so a further run would only retry the
  // registry value.
  EXPECT_EQ(parse_json(dir.read(record_name()))->at("steps"), Json::array({run_step()}));
  // The value did not come back, so it is not allowed. The list is present but empty, unlike after
  // a restore without startup steps, which writes none.
  EXPECT_EQ(dir.read("state/kestrane-startup-allowed.json"), "[]");
  EXPECT_EQ(dir.read("apps/tool.exe"), "bytes");
}

TEST_F(RestoreCommand, ADamagedRecordChangesNothing) {
  dir.write(record_name(), "{\"steps\":");
  dir.write("state/quarantine/" + kId + "/00-f", "bytes");
  auto run = restore();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "brevant: The clean-up record " + dir.file(record_name()) +
                         " is damaged or unreadable; nothing was put back.\n");
  EXPECT_EQ(dir.read(record_name()), "{\"steps\":");
  // Not even the .lock file that a successful restore leaves behind appears.
  EXPECT_EQ(state_files(), (std::vector<std::string>{"cleanup", "quarantine"}));
}

TEST_F(RestoreCommand, ARelativeStateFolderIsRestoredFromAnotherWorkingFolder) {
  std::string tool = dir.write("pd/Vendor/tool.exe", "MZ tool");
  {
    // The clean-up ran with the state folder named relative to its own working folder.
    fakes::FakePlatform fake;
    fake.environment.set("ProgramData", dir.file("pd"));
    std::vector<std::string> args = {
        "--state-dir",
        std::filesystem::relative(dir.file("state"), std::filesystem::current_path()).string(),
        "run"};
    // The clean-up works in the folder returned here. The quarantine path it records must not
    // depend on this process's working folder, or the restore below, started in elsewhere, could
    // not find the kept file.
    auto state = settle_state_folder(args);
    ASSERT_TRUE(state.has_value());
    // Moves the tool into quarantine and writes the record that the restore reads.
    std::vector<Json> outcomes = clean_up_case(new_cleanup_context(*state), kId, {tool}, {}, 1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].at("action"), "quarantined");
  }
  ASSERT_FALSE(dir.exists("pd/Vendor/tool.exe"));
  std::filesystem::create_directories(dir.file("elsewhere"));
  // Seen from elsewhere, ../state is the same folder under another relative name.
  auto run = run_cli({"--state-dir", "../state", "restore", kId},
                     {.working_folder = dir.file("elsewhere")});
  EXPECT_EQ(run.out, "1 thing(s) put back.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("pd/Vendor/tool.exe"), "MZ tool");
}

TEST_F(RestoreCommand, TheCredentialDecidesTheLastWords) {
  dir.write("state/agent.json", "{");
  record({quarantined(dir.file("apps/a.exe"), "a", 438)});
  // The file is back in place although the command fails: the damaged credential costs the success
  // message and the local trust, not the restore.
  auto run = restore();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "brevant: The saved credential is damaged. Enrol again.\n");
  EXPECT_EQ(dir.read("apps/a.exe"), "a");  // what was put back stays put back
  EXPECT_FALSE(dir.exists("state/trusted.json"));

  dir.write("state/agent.json",
            R"({"server":"https://fleet.test","token":")" + std::string(64, 'e') + "\"}");
  record({quarantined(dir.file("apps/b.exe"), "b", 438)});
  run = restore();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "1 thing(s) put back. If this machine reports to a service, mark the case as yours "
            "there too, or the agent may stop the program again.\n");
  // On an enrolled machine neither a trusted entry nor a release decision is written; the message
  // sends the user to the service instead.
  EXPECT_FALSE(dir.exists("state/trusted.json"));
  EXPECT_FALSE(dir.exists("state/decisions.json"));
}

}  // namespace
}  // namespace brevant
