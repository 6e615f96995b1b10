/*
 * Checks that a clean-up can be undone from its record. A test writes quarantined files and a
 * record of steps into a temporary state folder, runs the restore, and looks at the counts, the
 * PowerShell commands issued, the files put back, the list of allowed startup items and what is
 * left of the record. Steps are undone from last to first; one that succeeds leaves the record,
 * one that fails or is refused stays for another try. A fake stands in for PowerShell, with an
 * exit status the test chooses and a hook that runs during a command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/state_files.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/links.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
const std::string kRunKey = "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Makes PowerShell treat any error as fatal, so that a failed command shows in its exit code.
const std::string kPrefix = "$ErrorActionPreference='Stop'; ";

// Tests the owner's write bit and does not try to write, since root may write to read-only files.
// A missing file also gives false, so the tests read a file's content before they expect it to be
// read-only.
bool writable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0200) != 0;
}

class Restore : public ::testing::Test {
 protected:
  Restore() {
    state = root.file("state");
    std::filesystem::create_directories(state);
    exits(0);
  }
  // Every undo command exits with `status`; `during` runs while it does.
  void exits(int status) {
    // The status is copied because the lambda runs long after this call has returned. `during` is
    // reached through `this`, so a test can set it later and it still takes effect.
    fake.programs.respond("powershell.exe", [=, this](const std::vector<std::string>& words) {
      // The command is the last argument. Its prefix is cut off by length without being compared,
      // so the lists the tests expect hold the part after it.
      commands.push_back(words.back().substr(kPrefix.size()));
      if (during) during();
      return fakes::FakeProgram{.exit_code = static_cast<uint32_t>(status)};
    });
  }
  // A file quarantined for the case: the "moved" step that puts it back to `where`.
  Json quarantined(const std::string& where, std::string_view bytes, int mode = 438,
                   std::string_view kind = "program file") {
    std::string name = std::to_string(next_++) + "-f";
    std::string kept = root.write("state/quarantine/" + std::string(kCase) + "/" + name, bytes);
    // Read-only like a file in real quarantine, so a restored file that turns out writable got
    // that from the restore.
    std::filesystem::permissions(kept, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    // The step has no "perms", so "mode" alone decides whether the restored file is writable: 438
    // is octal 0666, 292 is octal 0444.
    return {{"do", "moved"}, {"kind", kind}, {"where", where}, {"kept", kept},
            {"mode", mode},  {"uid", 0},     {"gid", 0}};
  }
  Json run_step(const std::string& key = kRunKey, std::string name = "Up") {
    return {{"do", "run"},  {"kind", "startup entry"}, {"where", key + " : " + name}, {"key", key},
            {"name", name}, {"value", "c:\\x.exe"}};
  }
  void record(const std::vector<Json>& steps) {
    root.write("state/cleanup/" + std::string(kCase) + ".json",
               dump_json(Json{{"at", 1}, {"steps", steps}}));
  }
  // Empty when there is no record, which is how the tests see that a finished restore removed it.
  std::optional<Json> record_now() {
    auto text = platform::files().read_file(cleanup_record_path(state, kCase));
    if (!text) return std::nullopt;
    return parse_json(*text);
  }
  // Gives the pair restored, left. An error is reported as a test failure first and then gives 0
  // and 0, so tests that expect an error call restore_cleanup themselves.
  std::pair<std::size_t, std::size_t> restore(double now = 500) {
    auto counts = restore_cleanup(state, kCase, now);
    EXPECT_TRUE(counts.has_value()) << counts.error();
    return counts ? std::pair{counts->restored, counts->left}
                  : std::pair<std::size_t, std::size_t>{};
  }
  std::string allowed() { return root.read("state/kestrane-startup-allowed.json"); }
  std::string qfolder() { return quarantine_folder(state, kCase); }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
  std::vector<std::string> commands;
  // Called inside each undo command when set, to look at or change the state halfway through a
  // restore.
  std::function<void()> during;

 private:
  // Numbers the kept files, so that several in one test do not overwrite each other: 0-f, 1-f and
  // so on.
  int next_ = 0;
};

TEST_F(Restore, PutsBackTheRunValueThenTheFileAndRemovesEverything) {
  // Neither folder exists, so the restore has to create both.
  std::string where = root.file("gone/deeper/x.exe");
  Json moved = quarantined(where, std::string("M\0Z", 3), 292);
  record({moved, run_step()});
  during = [&] { EXPECT_FALSE(std::filesystem::exists(where)); };  // the run value goes first
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(commands,
            (std::vector<std::string>{
                "New-ItemProperty -LiteralPath '" + kRunKey +
                "' -Name 'Up' -Value 'c:\\x.exe' -PropertyType String -Force | Out-Null"}));
  EXPECT_EQ(root.read("gone/deeper/x.exe"), std::string("M\0Z", 3));
  EXPECT_FALSE(writable(where));
  // The run value is listed as its "where" text in lower case, with each backslash doubled by
  // JSON. The program file is not listed.
  EXPECT_EQ(allowed(),
            "[\"hklm:\\\\software\\\\microsoft\\\\windows\\\\currentversion\\\\run : up\"]");
  EXPECT_FALSE(record_now());
  EXPECT_FALSE(std::filesystem::exists(qfolder()));
  // A second restore finds nothing.
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(Restore, UndoCommandsFollowTheStep) {
  // A single quote inside a PowerShell string in single quotes is written twice, here and in the
  // task path below.
  Json expand = run_step(kRunKey, "It's");
  expand["expand"] = true;
  Json task = {{"do", "task"},
               {"kind", "scheduled task"},
               {"where", "\\V\\T"},
               {"path", "\\V'\\"},
               {"name", "T"}};
  Json manual = {
      {"do", "service"}, {"kind", "service"}, {"where", "s"}, {"name", "s"}, {"start", "Manual"}};
  // Small letters do not count as Manual, so this service is set to Automatic.
  Json automatic = {
      {"do", "service"}, {"kind", "service"}, {"where", "t"}, {"name", "t"}, {"start", "manual"}};
  Json no_expand = run_step(
      "Registry::HKEY_USERS\\S-1-5-21\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
  // The text "true" is not the boolean true, so the value stays a plain String.
  no_expand["expand"] = "true";
  // Recorded in the opposite order to the commands expected below, because the last step taken is
  // undone first.
  record({no_expand, automatic, manual, task, expand});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{5, 0}));
  EXPECT_EQ(
      commands,
      (std::vector<std::string>{
          "New-ItemProperty -LiteralPath '" + kRunKey +
              "' -Name 'It''s' -Value 'c:\\x.exe' -PropertyType ExpandString -Force | Out-Null",
          "Enable-ScheduledTask -TaskPath '\\V''\\' -TaskName 'T' | Out-Null",
          "Set-Service -Name 's' -StartupType Manual",
          "Set-Service -Name 't' -StartupType Automatic",
          "New-ItemProperty -LiteralPath "
          "'Registry::HKEY_USERS\\S-1-5-21\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce' "
          "-Name 'Up' -Value 'c:\\x.exe' -PropertyType String -Force | Out-Null",
      }));
}

TEST_F(Restore, WhatFailsTheChecksIsLeftInTheRecord) {
  std::string elsewhere = root.write("state/quarantine/other/0-f", "x");
  Json outside = quarantined(root.file("a.exe"), "a");
  // The kept file lies in another case's folder, and a step may only take from its own.
  outside["kept"] = elsewhere;
  Json occupied = quarantined(root.write("b.exe", "new file"), "b");
  std::filesystem::create_directories(root.file("real"));
  if (!testing::make_symlink(root.file("real"), root.file("link")))
    GTEST_SKIP() << testing::kNoLinksReason;
  Json through_link = quarantined(root.file("link/sub/c.exe"), "c");
  Json foreign = run_step("HKLM:\\Software\\Classes\\exefile\\shell\\open\\command");
  // The user's id between the two backslashes is empty, so this is no user's Run key.
  Json foreign_user =
      run_step("Registry::HKEY_USERS\\\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  // Putting this back would write a list of trusted cases into the state folder itself.
  Json into_state = quarantined(join_path(state, "trusted.json"), "[\"0123\"]");
  std::vector<Json> steps = {outside, occupied, through_link, foreign, foreign_user, into_state};
  record(steps);
  EXPECT_EQ(restore(900.9), (std::pair<std::size_t, std::size_t>{0, 6}));
  EXPECT_TRUE(commands.empty());
  // The time is cut to whole seconds, 900.9 to 900, and the steps keep their recorded order
  // although they are tried from last to first.
  EXPECT_EQ(*record_now(), (Json{{"at", 900}, {"steps", steps}}));
  EXPECT_EQ(root.read("b.exe"), "new file");
  // The refusal has to come before folders are created, or sub would appear behind the link.
  EXPECT_FALSE(std::filesystem::exists(root.file("real/sub")));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  EXPECT_FALSE(std::filesystem::exists(join_path(state, "trusted.json")));
  EXPECT_EQ(allowed(), "");
}

TEST_F(Restore, FailedDroppedAndModes) {
  Json failed = {{"do", "failed"}, {"kind", "program file"}, {"where", "/x"}};
  // A step that records a failure, an element that is no object and an unknown action leave
  // nothing to undo. They count neither as restored nor as left, and the record goes.
  record({failed, Json("junk"), {{"do", "wipe"}}});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_FALSE(record_now());

  std::string item = root.file("Start/Evil.LNK");
  Json writable_item = quarantined(item, "i", 438, "startup folder item");
  Json odd_mode = quarantined(root.file("odd.exe"), "o", 438);
  // A mode given as text is not taken for the number 292, so the file comes back writable.
  odd_mode["mode"] = "292";
  record({writable_item, odd_mode});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_TRUE(writable(item));
  EXPECT_TRUE(writable(root.file("odd.exe")));
  // JSON text: a '\\' separator is written escaped.
  EXPECT_EQ(allowed(), dump_json(Json::array({to_lower(item)})));
}

TEST_F(Restore, AllowedBeforeTheUndoAndTakenBackWhenItFails) {
  std::vector<std::string> seen;
  // Reads the list at the moment the command runs, which shows that the entry is written before
  // the undo.
  during = [&] { seen.push_back(allowed()); };
  exits(1);
  Json task = {{"do", "task"},
               {"kind", "scheduled task"},
               {"where", "\\V\\T"},
               {"path", "\\V\\"},
               {"name", "T"}};
  record({task});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(seen, (std::vector<std::string>{"[\"\\\\v\\\\t\"]"}));
  EXPECT_EQ(allowed(), "[]");
  // An element that was there before stays.
  root.write("state/kestrane-startup-allowed.json", "[\"\\\\v\\\\t\"]");
  // No new record is needed: the failed step stayed in it and is tried again. This time the entry
  // was not added by the restore, so it is not taken back.
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(allowed(), "[\"\\\\v\\\\t\"]");
}

TEST_F(Restore, TheAllowedListStaysWithinItsLimitAndWithoutDuplicates) {
  Json full = Json::array();
  // With 500 entries the list is full. The run value is still restored, but its entry is not added
  // and the list stays as it is.
  for (int i = 0; i < 500; ++i) full.push_back("k" + std::to_string(i));
  root.write("state/kestrane-startup-allowed.json", dump_json(full));
  record({run_step()});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(allowed(), dump_json(full));

  root.write("state/kestrane-startup-allowed.json", "[]");
  for (int i = 0; i < 2; ++i) {
    record({run_step()});
    EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  }
  EXPECT_EQ(parse_json(allowed())->size(), 1u);
}

TEST_F(Restore, StepsAddedMeanwhileAndLeftoverFilesStay) {
  Json late = {{"do", "failed"}, {"kind", "program file"}, {"where", "/late"}};
  // Replaces the record while the restore is under way, as a clean-up running at the same time
  // could. The restore must not write back or delete on the strength of what it read at the start.
  during = [&] { write_cleanup_record(state, kCase, {late}, 600); };
  record({run_step()});
  // The late step counts as left. Had it been there from the start it would have been dropped, as
  // a "failed" step is.
  EXPECT_EQ(restore(700), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(*record_now(), (Json{{"at", 700}, {"steps", {late}}}));

  during = nullptr;
  Json moved = quarantined(root.file("back.exe"), "b");
  // No step names this file, so the quarantine folder is not empty at the end and has to stay.
  std::string stray = root.write("state/quarantine/" + std::string(kCase) + "/99-stray", "s");
  record({moved});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_FALSE(record_now());
  EXPECT_EQ(root.read("state/quarantine/" + std::string(kCase) + "/99-stray"), "s");
}

TEST_F(Restore, AFolderRefusedOnTheWayKeepsTheStep) {
  // Where the system cannot make a link for the test (Wine shows none as a reparse point), the
  // backend's refusal of one on the way stands in for it.
  Json moved = quarantined(root.file("apps/Temp/x.exe"), "x");
  record({moved});
  // Only that folder: the state folder itself may lie below a folder of that name.
  fake.files.fail("open_folder", root.file("apps/Temp"), "is a link or not a folder");
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  // Even apps, which did not exist before, must not be left behind by the refused step.
  EXPECT_FALSE(std::filesystem::exists(root.file("apps")));
  EXPECT_EQ(record_now()->at("steps"), Json::array({moved}));
}

TEST_F(Restore, ARestoreCutShortByAFullDiskCompletesWhenRunAgain) {
  Json first = quarantined(root.file("apps/first.exe"), "1");
  Json second = quarantined(root.file("apps/second.exe"), "2");
  record({first, second});
  // The disk is full: the second file cannot be copied back, the record cannot be rewritten.
  const std::string full = "No space left on device (os error 28)";
  // The rename fails as it would between two file systems, which leads to the copy, and the copy
  // meets the full disk.
  fake.files.fail("rename_no_replace", "second.exe", "Invalid cross-device link (os error 18)");
  fake.files.fail("copy_exclusive", "second.exe", full);
  fake.files.fail("write", "cleanup", full);
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(root.read("apps/first.exe"), "1");
  // The first file is back, yet its step is still recorded because the record could not be
  // rewritten.
  EXPECT_EQ(record_now()->at("steps"), Json::array({first, second}));

  fake.files.clear_failures();
  // The first step counts as restored although its file is no longer in quarantine and its target
  // exists. If that were refused as an occupied place, the record could never be finished.
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(root.read("apps/first.exe"), "1");
  EXPECT_EQ(root.read("apps/second.exe"), "2");
  EXPECT_FALSE(record_now());
  EXPECT_FALSE(std::filesystem::exists(qfolder()));
}

TEST_F(Restore, ARecordWrittenBeforePermissionBitsWereKeptStillRestores) {
  // The record as clean-ups wrote it until then, with the places of this test filled in.
  std::ifstream in(std::string(BREVANT_FIXTURES) + "/cleanup-record-before-perms.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(text.empty());
  auto fill = [&](std::string_view mark, const std::string& value) {
    // Encoded as JSON and stripped of the outer quotes, since the mark sits inside a JSON string;
    // a backslash in the path has to arrive doubled.
    std::string escaped = dump_json(Json(value));
    escaped = escaped.substr(1, escaped.size() - 2);
    // Searches from the start after each replacement, so it ends only if the value does not
    // contain the mark itself.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), escaped);
    }
  };
  fill("{quarantine}", qfolder());
  fill("{apps}", root.file("apps"));
  root.write("state/quarantine/" + std::string(kCase) + "/00-tool.exe", "read-only tool");
  root.write("state/quarantine/" + std::string(kCase) + "/01-helper.exe", "helper");
  for (std::string name : {"00-tool.exe", "01-helper.exe"}) {
    std::filesystem::permissions(qfolder() + "/" + name, std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
  }
  root.write("state/cleanup/" + std::string(kCase) + ".json", text);
  // Two files and one command make three.
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{3, 0}));
  EXPECT_EQ(root.read("apps/tool.exe"), "read-only tool");
  EXPECT_EQ(root.read("apps/helper.exe"), "helper");
  EXPECT_FALSE(writable(root.file("apps/tool.exe")));  // "mode" 292
  EXPECT_TRUE(writable(root.file("apps/helper.exe")));  // "mode" 438
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_FALSE(record_now());
  EXPECT_FALSE(std::filesystem::exists(qfolder()));
}

TEST_F(Restore, MissingDamagedAndUnreadableRecords) {
  // An id in capitals is no error; it simply restores nothing.
  EXPECT_EQ(restore_cleanup(state, "0123456789ABCDEF0123456789ABCDEF", 1)->restored, 0u);
  std::filesystem::create_directories(qfolder());
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_TRUE(std::filesystem::exists(qfolder()));
  // The one entry is the quarantine folder made above, so a restore without a record creates
  // nothing in the state folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), {}), 1);  // nothing new

  std::string path = cleanup_record_path(state, kCase);
  // Damaged covers text that does not parse as well as JSON of the wrong shape. The file is kept
  // as it is, since it may be the only trace of what was taken.
  for (std::string damaged : {"[]", "{\"steps\":{}}", "{\"steps\":[", ""}) {
    root.write("state/cleanup/" + std::string(kCase) + ".json", damaged);
    auto counts = restore_cleanup(state, kCase, 1);
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error(),
              "The clean-up record " + path + " is damaged or unreadable; nothing was put back.");
    EXPECT_EQ(root.read("state/cleanup/" + std::string(kCase) + ".json"), damaged);
  }
  record({run_step()});
  // A record that exists but cannot be read is an error, unlike a missing one, which counts as
  // nothing to do.
  fake.files.fail("read", std::string(kCase) + ".json");
  EXPECT_FALSE(restore_cleanup(state, kCase, 1).has_value());
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace brevant
