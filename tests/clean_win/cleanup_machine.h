// A machine for clean-up tests, laid out in a temporary folder: the system drive under sys/,
// ProgramData under pd/, one program file of the case, a Startup-folder item that starts it, and
// a PowerShell whose query finds a Run value and a service that start it too. Every script other
// than the query is noted and succeeds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant::testing {

inline constexpr std::string_view kCleanupCase = "0123456789abcdef0123456789abcdef";

// The system drive under sys/ and ProgramData under pd/ of `root`.
inline void lay_out_drive(fakes::FakePlatform& fake, const TempFolder& root) {
  fake.environment.set("SystemDrive", root.file("sys"));
  fake.environment.set("ProgramData", root.file("pd"));
}

// A user's folder pd/user/Temp and, beside it, a private folder holding someone else's a.exe
// that no clean-up of the user's files may take or add to.
struct UserAndPrivateFolders {
  explicit UserAndPrivateFolders(fakes::FakePlatform& fake) : state(root.file("state")) {
    lay_out_drive(fake, root);
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(root.file("pd/user/Temp"));
    root.write("private/a.exe", "secret");
  }
  void expect_private_untouched() const {
    EXPECT_EQ(root.read("private/a.exe"), "secret");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.file("private")), {}), 1);
  }

  TempFolder root;
  std::string state;
};

class CleanupMachine {
 public:
  explicit CleanupMachine(fakes::FakePlatform& fake, std::string state_folder = "")
      : state(state_folder.empty() ? root.file("state") : std::move(state_folder)) {
    lay_out_drive(fake, root);
    std::filesystem::create_directories(state);
    program = root.write("pd/Vendor/tool.exe", "MZ tool");
    item = root.write("pd/Microsoft/Windows/Start Menu/Programs/StartUp/tool.lnk", program);
    std::string found = dump_json(Json::array(
        {{{"Type", "run"}, {"Key", kRunKey}, {"Name", "Tool"}, {"Value", program}},
         {{"Type", "service"}, {"Name", "toolsvc"}, {"Value", "Auto"}}}));
    fake.programs.respond("powershell.exe", [this, found](const std::vector<std::string>& words) {
      if (words.back().find("ConvertTo-Json") != std::string::npos) {
        return fakes::FakeProgram{.output = found};
      }
      actions.push_back(words.back());
      return fakes::FakeProgram{};
    });
  }

  std::vector<Json> clean_up() {
    return clean_up_case(new_cleanup_context(state), kCleanupCase, {program}, {}, 100);
  }
  std::string record_path() const { return cleanup_record_path(state, kCleanupCase); }
  // The files in the case's quarantine folder.
  std::size_t quarantined() const {
    std::error_code error;
    std::filesystem::directory_iterator files(quarantine_folder(state, kCleanupCase), error);
    return error ? 0 : static_cast<std::size_t>(std::distance(files, {}));
  }

  static constexpr std::string_view kRunKey =
      "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  TempFolder root;
  std::string state;
  std::string program;
  std::string item;
  std::vector<std::string> actions;  // the disabling commands that ran
};

// Every place of the machine is as it was, and each outcome is "left" with the reason.
inline void expect_nothing_taken(const CleanupMachine& machine, const std::vector<Json>& outcomes,
                      std::string_view reason) {
  EXPECT_EQ(machine.root.read("pd/Vendor/tool.exe"), "MZ tool");
  EXPECT_EQ(machine.root.read("pd/Microsoft/Windows/Start Menu/Programs/StartUp/tool.lnk"),
            machine.program);
  EXPECT_EQ(machine.quarantined(), 0u);
  EXPECT_EQ(machine.actions, std::vector<std::string>{});  // nothing disabled
  std::vector<std::pair<std::string, std::string>> left;
  for (const Json& outcome : outcomes) {
    EXPECT_EQ(outcome.at("action"), "left") << outcome;
    std::string why = json_text(outcome, "why").value_or("");
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    left.emplace_back(outcome.at("kind"), outcome.at("where"));
  }
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{
                      {"startup folder item", machine.item},
                      {"startup entry", std::string(CleanupMachine::kRunKey) + " : Tool"},
                      {"service", "toolsvc"},
                      {"program file", machine.program}}));
}

}  // namespace brevant::testing
