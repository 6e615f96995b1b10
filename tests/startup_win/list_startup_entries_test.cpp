/*
 * Fills a fake registry and a temporary folder tree, then checks what list_startup_entries makes
 * of them. The list joins four sources in a fixed order: startup folders, Run and RunOnce values,
 * scheduled task files and services. Each entry carries a key, a fingerprint, a kind and an item
 * with the details of its source. Many cases pin what is left out, such as failed reads, overlong
 * items, links and folders that lie too deep. The helpers behind the fingerprints and the text
 * decoding have small tests of their own.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "startup_win/listing.h"
#include "startup_win/startup_machine.h"
#include "startup_win/startup_win.h"
#include "support/links.h"

namespace brevant {
namespace {

using fakes::kRegBinary;
using fakes::kRegDword;
using fakes::kRegExpandSz;
using fakes::utf16;
using fakes::utf16_bytes;
using platform::RegistryHive;
using testing::kMachineRun;
using testing::kMachineRunOnce;
using testing::StartupMachine;

std::vector<std::string> keys_of(const std::vector<StartupEntry>& entries) {
  std::vector<std::string> keys;
  for (const StartupEntry& entry : entries) keys.push_back(entry.key);
  return keys;
}

class ListStartupEntries : public ::testing::Test {
 protected:
  fakes::FakePlatform fake;
  // Must come after fake, which it is built from.
  StartupMachine machine{fake};
};

TEST_F(ListStartupEntries, StartupFolderGivesOnlyItsFiles) {
  std::string shortcut =
      machine.write(StartupMachine::common_startup() + "/tool.lnk", "0123456789");
  // The stamp is the time in nanoseconds, a colon and the size: 1.5 seconds and ten bytes give
  // "1500000000:10".
  StartupMachine::set_modified(shortcut, 1.5);
  // Left out although its name is written in mixed case. The file in the subfolder below is left
  // out too, as the search does not go down.
  machine.write(StartupMachine::common_startup() + "/Desktop.INI", "[x]");
  machine.write(StartupMachine::common_startup() + "/sub/inner.lnk", "x");
  std::string user_item = machine.write(StartupMachine::user_startup("bob") + "/run.bat", "abc");

  std::vector<StartupEntry> entries = list_startup_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, shortcut);
  EXPECT_EQ(entries[0].fingerprint, "1500000000:10");
  EXPECT_EQ(entries[0].kind, "startup folder item");
  EXPECT_EQ(std::get<FolderItem>(entries[0].item).file, shortcut);
  EXPECT_EQ(entries[1].key, user_item);
}

TEST_F(ListStartupEntries, ModificationStamp) {
  // The time is counted in steps of 100 nanoseconds and kEpoch is its zero: 15000000 steps later
  // is 1500000000 nanoseconds. One step earlier gives no stamp at all.
  constexpr int64_t kEpoch = 116444736000000000;
  EXPECT_EQ(modification_stamp(kEpoch - 1, 10), std::nullopt);
  EXPECT_EQ(modification_stamp(kEpoch, 7), "0:7");
  EXPECT_EQ(modification_stamp(kEpoch + 15000000, 10), "1500000000:10");
  // Far beyond what 64 bits of nanoseconds hold.
  EXPECT_EQ(modification_stamp(INT64_MAX, 0), "910692730085477580700:0");
}

TEST_F(ListStartupEntries, RunValuesKeepOnlyNamedTexts) {
  machine.run_value(kMachineRun, "", "default value");
  fake.registry.add_value(RegistryHive::local_machine, kMachineRun,
                          {utf16("Blob"), kRegBinary, "\x01\x02"});
  fake.registry.add_dword(RegistryHive::local_machine, kMachineRun, "Number", 7);
  machine.run_value(kMachineRun, "Expand", "%TEMP%\\a.exe", kRegExpandSz);
  // The explicit length 5 keeps the NUL inside the text, and the extra "x" makes the byte count
  // odd. Only "ab", the part before the NUL, may come out.
  fake.registry.add_value(RegistryHive::local_machine, kMachineRun,
                          {utf16("Cut"), 1, utf16_bytes(std::u16string_view(u"ab\0cd", 5)) + "x"});
  machine.run_value(kMachineRunOnce, "Updater", "C:\\u.exe");

  std::vector<StartupEntry> entries = list_startup_entries();
  ASSERT_EQ(entries.size(), 3u);
  const auto& expand = std::get<RunValue>(entries[0].item);
  EXPECT_EQ(expand.command, "%TEMP%\\a.exe");
  EXPECT_TRUE(expand.expandable);
  EXPECT_EQ(expand.registry_key, "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  // The command and its fingerprint keep %TEMP% as written, so the hash does not change with the
  // environment.
  EXPECT_EQ(entries[0].fingerprint, short_hash("%TEMP%\\a.exe"));
  EXPECT_EQ(entries[0].kind, "startup entry");
  EXPECT_EQ(std::get<RunValue>(entries[1].item).command, "ab");
  EXPECT_FALSE(std::get<RunValue>(entries[1].item).expandable);
  EXPECT_EQ(entries[2].key,
            "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce : Updater");
}

TEST(WideTextUntilNul, Table) {
  using startup::wide_text_until_nul;
  // The input is UTF-16 bytes, low byte first, and the result is UTF-8. Inputs with a NUL inside
  // need their length given, because a plain literal would end at the first one. A single byte
  // makes no whole unit and gives nothing.
  EXPECT_EQ(wide_text_until_nul(""), "");
  EXPECT_EQ(wide_text_until_nul("a"), "");
  EXPECT_EQ(wide_text_until_nul(std::string("\0\0a\0", 4)), "");
  EXPECT_EQ(wide_text_until_nul(std::string("a\0b\0c", 5)), "ab");  // odd last byte ignored
  EXPECT_EQ(wide_text_until_nul(std::string("a\0\0\0b\0", 6)), "a");
  // The first unit is half of a surrogate pair without its partner, so it becomes the replacement
  // character; the x after it is kept.
  EXPECT_EQ(wide_text_until_nul(std::string("\x00\xD8x\0", 4)), "\xEF\xBF\xBDx");
}

TEST_F(ListStartupEntries, UserHivesGiveRunThenRunOnceAndSkipClassesHives) {
  // RunOnce is added before Run, so the expected order comes from the listing and not from the
  // order of adding. The _Classes suffix is matched with its exact letter case, which is why the
  // hive ending in _classes is still listed.
  machine.user_run_value("S-1-5-21-1-2-3-1001", "RunOnce", "B", "b.exe");
  machine.user_run_value("S-1-5-21-1-2-3-1001", "Run", "A", "a.exe");
  machine.user_run_value("S-1-5-21-1-2-3-1001_Classes", "Run", "C", "c.exe");
  machine.user_run_value("S-1-5-21-1-2-3-1002_classes", "Run", "D", "d.exe");

  EXPECT_EQ(keys_of(list_startup_entries()),
            (std::vector<std::string>{
                "Registry::HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\"
                "CurrentVersion\\Run : A",
                "Registry::HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\"
                "CurrentVersion\\RunOnce : B",
                "Registry::HKEY_USERS\\S-1-5-21-1-2-3-1002_classes\\Software\\Microsoft\\Windows\\"
                "CurrentVersion\\Run : D"}));
}

TEST_F(ListStartupEntries, FailedIndexesAndOverlongItemsAreSkipped) {
  machine.run_value(kMachineRun, "First", "1.exe");
  machine.run_value(kMachineRun, "Broken", "2.exe");
  // 511 characters is the longest name kept, and one more is skipped. For the data below the limit
  // is 16384 bytes.
  machine.run_value(kMachineRun, std::string(511, 'n'), "3.exe");
  machine.run_value(kMachineRun, std::string(512, 'n'), "4.exe");
  fake.registry.add_value(RegistryHive::local_machine, kMachineRun,
                          {utf16("Fits"), 1, std::string(16384, 'a')});
  fake.registry.add_value(RegistryHive::local_machine, kMachineRun,
                          {utf16("Big"), 1, std::string(16385, 'a')});
  // Index 1 is "Broken", as indexes follow the order of adding. The failure must cost only that
  // value: the ones after it are still read.
  fake.registry.fail_value_index(RegistryHive::local_machine, kMachineRun, 1);

  std::vector<StartupEntry> entries = list_startup_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::get<RunValue>(entries[0].item).value_name, "First");
  EXPECT_EQ(std::get<RunValue>(entries[1].item).value_name, std::string(511, 'n'));
  EXPECT_EQ(std::get<RunValue>(entries[2].item).value_name, "Fits");
}

TEST_F(ListStartupEntries, AFailedHiveIndexStillCountsAgainstTheLimit) {
  // Makes 201 hives, with indexes 0 to 200, one more than the limit allows.
  for (int i = 0; i <= 200; ++i) {
    fake.registry.add_key(RegistryHive::users, "S-" + std::to_string(i));
  }
  machine.user_run_value("S-199", "Run", "Last", "x.exe");
  machine.user_run_value("S-200", "Run", "Beyond", "y.exe");
  // Index 0 fails but still uses up one of the 200 places, so S-199 is the last hive read. If
  // failures were not counted, S-200 would be listed as well.
  fake.registry.fail_subkey_index(RegistryHive::users, "", 0);
  EXPECT_EQ(
      keys_of(list_startup_entries()),
      (std::vector<std::string>{"Registry::HKEY_USERS\\S-"
                                "199\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Last"}));
}

TEST_F(ListStartupEntries, ServicesThatStartByThemselves) {
  // The numbers are the service type and the start type. Types 0x10 and 0x20 are listed with start
  // types 2 and 3, while start type 4 and the driver are left out.
  machine.service("Good", 0x10, 2, "C:\\Users\\Public\\svc.exe");
  machine.service("Shared", 0x20, 3, "%SystemRoot%\\svchost.exe -k x");
  machine.service("Off", 0x10, 4, "C:\\off.exe");
  machine.service("Driver", 1, 0, "C:\\drv.sys");
  // Written value by value so that the service has a type and a start type but no image path,
  // which alone must keep it off the list.
  std::string bare = std::string(testing::kServices) + "\\NoImage";
  fake.registry.add_dword(RegistryHive::local_machine, bare, "Type", 0x10);
  fake.registry.add_dword(RegistryHive::local_machine, bare, "Start", 2);
  std::string locked = std::string(testing::kServices) + "\\Locked";
  machine.service("Locked", 0x10, 2, "C:\\l.exe");
  // The values of this service would qualify; it is missing only because its key cannot be opened.
  fake.registry.fail_open(RegistryHive::local_machine, locked);

  std::vector<StartupEntry> entries = list_startup_entries();
  ASSERT_EQ(keys_of(entries), (std::vector<std::string>{"Good", "Shared"}));
  // A fixed digest, so a change to the text that is hashed for a service shows up here.
  EXPECT_EQ(entries[0].fingerprint, "55cef9fffe2a1327");
  EXPECT_EQ(entries[0].kind, "service");
  const auto& shared = std::get<Service>(entries[1].item);
  EXPECT_EQ(shared.image_path, "%SystemRoot%\\svchost.exe -k x");
  EXPECT_EQ(shared.start_type, 3u);
}

TEST_F(ListStartupEntries, TaskFilesDownToEightFolders) {
  std::string bar = machine.write(StartupMachine::task_file("Microsoft/Windows/Foo/Bar"), "<x/>");
  // Eight folders down is the deepest level searched, so Deep8 is found and Deep9, one folder
  // further, is not.
  machine.write(StartupMachine::task_file("1/2/3/4/5/6/7/8/Deep8"), "<x/>");
  machine.write(StartupMachine::task_file("1/2/3/4/5/6/7/8/9/Deep9"), "<x/>");
  machine.write("elsewhere/Linked", "<x/>");
  // The link leads to a folder with a task file in it, and Linked must not turn up in the list
  // because links are not followed. Where links cannot be made the test is skipped.
  if (!testing::make_symlink(machine.root().file("elsewhere"),
                             machine.root().file(StartupMachine::task_file("Link"))))
    GTEST_SKIP() << testing::kNoLinksReason;
  std::string top = machine.write(StartupMachine::task_file("Top"), "<x/>");

  std::vector<StartupEntry> entries = list_startup_entries();
  std::vector<std::string> keys = keys_of(entries);
  // Sorted because this test does not fix the order in which folders are visited.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"\\1\\2\\3\\4\\5\\6\\7\\8\\Deep8",
                                            "\\Microsoft\\Windows\\Foo\\Bar", "\\Top"}));
  for (const StartupEntry& entry : entries) {
    const auto& task = std::get<TaskFile>(entry.item);
    if (entry.key == "\\Microsoft\\Windows\\Foo\\Bar") {
      EXPECT_EQ(task.file, bar);
      // The task path keeps the backslash at both ends, so path and name joined give the key. For
      // a task at the top the path is a single backslash.
      EXPECT_EQ(task.task_path, "\\Microsoft\\Windows\\Foo\\");
      EXPECT_EQ(task.task_name, "Bar");
      EXPECT_EQ(entry.kind, "scheduled task");
    }
    if (entry.key == "\\Top") {
      EXPECT_EQ(task.task_path, "\\");
      EXPECT_EQ(task.file, top);
    }
  }
}

TEST_F(ListStartupEntries, SourcesComeInTheirOrder) {
  // The sources are filled in an order unlike the expected one, so the result cannot come from the
  // order of creation.
  machine.service("Svc", 0x10, 2, "C:\\s.exe");
  machine.write(StartupMachine::task_file("Task"), "<x/>");
  machine.run_value(kMachineRun, "Value", "v.exe");
  machine.write(StartupMachine::common_startup() + "/item.lnk", "x");
  std::vector<std::string_view> kinds;
  for (const StartupEntry& entry : list_startup_entries()) kinds.push_back(entry.kind);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"startup folder item", "startup entry",
                                                  "scheduled task", "service"}));
}

TEST_F(ListStartupEntries, PlacesThatAreNotAbsoluteNameNothing) {
  machine.write(StartupMachine::common_startup() + "/item.lnk", "x");
  machine.write(StartupMachine::task_file("Task"), "<x/>");
  // "C:" without a slash after it is not an absolute path, so the places derived from it are
  // dropped and not looked up relative to the current folder.
  fake.environment.set("SystemDrive", "C:");
  EXPECT_TRUE(list_startup_entries().empty());
  // The variables of their own still count.
  fake.environment.set("ProgramData", machine.root().file("ProgramData"));
  fake.environment.set("SystemRoot", machine.root().file("Windows"));
  // ProgramData leads to the startup item and SystemRoot to the task file, while SystemDrive is
  // still unusable.
  EXPECT_EQ(list_startup_entries().size(), 2u);
}

TEST(ShortHash, KnownDigests) {
  // The hash is the first 16 hex digits of SHA-256; for "abc" the full digest starts with
  // ba7816bf8f01cfea.
  EXPECT_EQ(short_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(short_hash("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace brevant
