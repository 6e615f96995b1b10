/*
 * These tests run the search for what starts the given program files again, in startup folders on
 * disk and through a PowerShell query, and check that each find is disabled and recorded. The
 * fixture points the environment at a temporary folder and stands in for powershell.exe, telling
 * the query from the disabling commands by the script's opening words. A search therefore leaves
 * its trace in three places: the returned steps, the scripts PowerShell was given and the record
 * on disk. Two tests stand apart from the fixture and check the query's text and the limited
 * folder listing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/links.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
const std::string kQueryPrefix =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); ";

// Puts a zero byte after each character, so "AB" becomes 41 00 42 00. This is right for ASCII
// only: the bytes of a longer UTF-8 character would each turn into a character of their own.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(PersistenceQuery, TheScriptIsExactAndQuotesEveryMember) {
  // PowerShell takes the curly apostrophe U+2019 (E2 80 99) as a single quote too, so both kinds
  // must be doubled or a file name could end its string early. Hit lowers only the value it looks
  // at, so the members must come in lower case already.
  std::string script = persistence_query_script({"c:\\o'x\\a.exe", "it\xE2\x80\x99s"});
  EXPECT_EQ(
      script,
      "$n=@('c:\\o''x\\a.exe','it\xE2\x80\x99\xE2\x80\x99s'); $o=@(); function Hit($v){ "
      "$s=([string]$v).ToLower(); foreach($p in $n){ if($s.Contains($p)){ return $true } }; "
      "return $false }; "
      R"($keys=@('HKLM:\Software\Microsoft\Windows\CurrentVersion\Run','HKLM:\Software\Microsoft\Windows\CurrentVersion\RunOnce','HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run'); )"
      R"(foreach($u in @(Get-ChildItem Registry::HKEY_USERS -ErrorAction SilentlyContinue)){ foreach($t in 'Run','RunOnce'){ $keys+=('Registry::'+$u.Name+'\Software\Microsoft\Windows\CurrentVersion\'+$t) } }; )"
      R"(foreach($k in $keys){ $i=Get-Item -LiteralPath $k -ErrorAction SilentlyContinue; if($i){ foreach($name in $i.GetValueNames()){ $v=$i.GetValue($name,$null,'DoNotExpandEnvironmentNames'); if(Hit $v){ $o+=[pscustomobject]@{Type='run';Key=$k;Name=$name;Value=[string]$v;ValueKind=[string]$i.GetValueKind($name)} } } } }; )"
      R"(foreach($t in @(Get-ScheduledTask -ErrorAction SilentlyContinue)){ if([string]$t.State -ne 'Disabled'){ foreach($a in @($t.Actions)){ if(Hit ([string]$a.Execute+' '+[string]$a.Arguments)){ $o+=[pscustomobject]@{Type='task';Key=[string]$t.TaskPath;Name=[string]$t.TaskName;Value='';ValueKind=''}; break } } } }; )"
      R"(foreach($s in @(Get-CimInstance Win32_Service -ErrorAction SilentlyContinue)){ if([string]$s.StartMode -ne 'Disabled' -and (Hit $s.PathName)){ $o+=[pscustomobject]@{Type='service';Key='';Name=[string]$s.Name;Value=[string]$s.StartMode;ValueKind=''} } }; )"
      "@($o | Select-Object -First 12) | ConvertTo-Json -Compress");
}

class PersistenceSearch : public ::testing::Test {
 protected:
  PersistenceSearch() {
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    state = root.file("state");
    std::filesystem::create_directories(state);
    context = new_cleanup_context(state);
  }
  // The query answers `answer`; every other script exits with `action_status`.
  void powershell(std::string answer, int action_status = 0) {
    // Answer and status are captured by value, so they outlive this call. A test may call
    // powershell() again to change what the next search sees, while queries and actions keep
    // growing across searches.
    fake.programs.respond("powershell.exe", [=, this](const std::vector<std::string>& words) {
      if (words.back().starts_with(kQueryPrefix)) {
        queries.push_back(words);
        return fakes::FakeProgram{.output = answer};
      }
      actions.push_back(words.back());
      return fakes::FakeProgram{.exit_code = static_cast<uint32_t>(action_status)};
    });
  }
  // Returns the steps of this one search only; recorded() gives what has gathered in the case's
  // record over all searches of the test.
  std::vector<Json> search(const std::vector<std::string>& members) {
    std::vector<Json> steps;
    find_and_disable_persistence(context, kCase, members, steps, 50);
    return steps;
  }
  std::vector<Json> recorded() {
    auto text = platform::files().read_file(cleanup_record_path(state, kCase));
    if (!text) return {};
    return parse_json(*text)->at("steps").get<std::vector<Json>>();
  }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
  CleanupContext context;
  std::vector<std::vector<std::string>> queries;
  std::vector<std::string> actions;
};

TEST_F(PersistenceSearch, StartupFolderItemsThatMentionAMemberAreQuarantined) {
  const std::string common = "pd/Microsoft/Windows/Start Menu/Programs/StartUp/";
  const std::string bob =
      "sys/Users/bob/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/";
  const std::string member = "c:\\users\\bob\\appdata\\local\\temp\\x.exe";
  // With the five bytes of "EVIL." the word ends exactly at byte 262144 and is found. In far.bat
  // it begins at that offset, past the part that is searched, so that file stays.
  std::string filler(262144 - 5, 'z');
  // The length 4 is needed because the literal holds zero bytes and would otherwise end after the
  // "L". The path is upper case and two bytes per character, yet must match the lower-case member.
  std::string x =
      root.write(common + "x.lnk", std::string("L\0\0\0", 4) +
                                       utf16le("C:\\USERS\\BOB\\APPDATA\\LOCAL\\TEMP\\X.EXE"));
  // The third member has the same capital letter, C3 84, but this file is expected to stay where
  // it is.
  root.write(common + "umlaut.txt", "run \xC3\x84-tool now");
  std::string edge = root.write(common + "edge.bat", filler + "EVIL.");
  root.write(common + "far.bat", std::string(262144, 'z') + "EVIL.");
  root.write(common + "desktop.ini", "evil.");
  root.write(common + "DESKTOP.INI", "evil.");
  // Mentions two members but must give one step, as a file can be moved only once.
  std::string two = root.write(bob + "two.bat", "evil. and " + member);
  std::string target = root.write("elsewhere/t.bat", "evil.");
  if (!testing::make_symlink(target, root.file(bob + "link.bat")))
    GTEST_SKIP() << testing::kNoLinksReason;
  // A second way into bob's folder: following it would reach two.bat under another path as well.
  if (!testing::make_symlink(root.file("sys/Users/bob"), root.file("sys/Users/linked")))
    GTEST_SKIP() << testing::kNoLinksReason;

  std::vector<Json> steps = search({member, "EVIL.", "\xC3\x84-tool"});
  std::vector<std::string> moved;
  for (const Json& step : steps) {
    EXPECT_EQ(step.at("do"), "moved");
    EXPECT_EQ(step.at("kind"), "startup folder item");
    moved.push_back(step.at("where"));
  }
  // The common folder comes before the users' folders, and within a folder the names are in order:
  // edge.bat, then x.lnk.
  EXPECT_EQ(moved, (std::vector<std::string>{edge, x, two}));
  EXPECT_EQ(recorded(), steps);
  EXPECT_TRUE(std::filesystem::exists(root.file(common + "far.bat")));
  EXPECT_TRUE(std::filesystem::exists(root.file(common + "umlaut.txt")));
  EXPECT_TRUE(std::filesystem::exists(root.file(common + "desktop.ini")));
  EXPECT_TRUE(std::filesystem::is_symlink(root.file(bob + "link.bat")));
  EXPECT_EQ(root.read("elsewhere/t.bat"), "evil.");
}

TEST_F(PersistenceSearch, FindingsAreDisabledByTypeAndEachStepKept) {
  // The answer starts with a UTF-8 byte order mark, which must not spoil the parsing. Of the 13
  // entries six become steps. Dropped are the two services with the product's own names, whatever
  // their case, the unknown type, the empty, missing-type and numeric-name entries, and the bare
  // 7.
  powershell(
      "\xEF\xBB\xBF["
      R"({"Type":"run","Key":"HKLM:\\K","Name":"Up","Value":"%T%\\x.exe","ValueKind":"ExpandString"},)"
      R"({"Type":"run","Key":"HKLM:\\K","Name":"Plain","Value":"x.exe","ValueKind":"String"},)"
      R"({"Type":"task","Key":"\\V\\","Name":"T","Value":"","ValueKind":""},)"
      R"({"Type":"service","Key":"","Name":"Svc","Value":"Auto","ValueKind":""},)"
      R"({"Type":"service","Key":"","Name":"Man","Value":"Manual"},)"
      R"({"Type":"service","Name":"Brevant","Value":"Auto"},)"
      R"({"Type":"service","Name":"brevant-SERVICE","Value":"Auto"},)"
      R"({"Type":"wmi","Name":"W"},{"Type":"run","Name":""},{"Name":"N"},{"Type":"run","Name":5},)"
      R"({"Type":"run","Name":"NoKey"},7])");
  std::vector<Json> steps = search({"X.exe"});
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0],
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                      kQueryPrefix + persistence_query_script({"x.exe"})}));
  // Only ExpandString sets expand, so a restore can tell the two kinds of value apart. A task's
  // place is its path and name joined, "\V\" and "T" giving "\V\T". Auto is kept as Automatic, and
  // a missing key or value becomes an empty string.
  std::vector<Json> expected = {
      {{"do", "run"},
       {"kind", "startup entry"},
       {"where", "HKLM:\\K : Up"},
       {"key", "HKLM:\\K"},
       {"name", "Up"},
       {"value", "%T%\\x.exe"},
       {"expand", true}},
      {{"do", "run"},
       {"kind", "startup entry"},
       {"where", "HKLM:\\K : Plain"},
       {"key", "HKLM:\\K"},
       {"name", "Plain"},
       {"value", "x.exe"},
       {"expand", false}},
      {{"do", "task"},
       {"kind", "scheduled task"},
       {"where", "\\V\\T"},
       {"path", "\\V\\"},
       {"name", "T"}},
      {{"do", "service"},
       {"kind", "service"},
       {"where", "Svc"},
       {"name", "Svc"},
       {"start", "Automatic"}},
      {{"do", "service"},
       {"kind", "service"},
       {"where", "Man"},
       {"name", "Man"},
       {"start", "Manual"}},
      {{"do", "run"},
       {"kind", "startup entry"},
       {"where", " : NoKey"},
       {"key", ""},
       {"name", "NoKey"},
       {"value", ""},
       {"expand", false}},
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(actions.size(), 6u);
  EXPECT_EQ(recorded(), expected);
}

TEST_F(PersistenceSearch, OneObjectIsOneFindingAndJunkIsNone) {
  // ConvertTo-Json writes a single piped result as a bare object, not as a list of one, so this
  // form must count as a finding.
  powershell(R"({"Type":"task","Key":"\\","Name":"Lone"})");
  EXPECT_EQ(search({"member"}).size(), 1u);
  powershell("junk");
  EXPECT_EQ(search({"member"}).size(), 0u);
  // A failing command leaves no step.
  powershell(R"([{"Type":"task","Key":"\\","Name":"A"},{"Type":"service","Name":"B"}])", 1);
  EXPECT_EQ(search({"member"}).size(), 0u);
  // One command for the lone task and two that failed; the junk answer led to none.
  EXPECT_EQ(actions.size(), 3u);
  EXPECT_EQ(recorded().size(), 1u);  // the lone task of the first search
}

TEST_F(PersistenceSearch, TheQueryMayRunNinetySeconds) {
  fake.programs.script("powershell.exe", {.output = "[]", .forever = true});
  auto begin = fake.clock.monotonic_now();
  EXPECT_EQ(search({"member"}).size(), 0u);
  // Time is read from the fake clock, on which the endless query must be given up after 90 seconds
  // and before 95.
  auto spent = fake.clock.monotonic_now() - begin;
  EXPECT_GE(spent, std::chrono::seconds(90));
  EXPECT_LT(spent, std::chrono::seconds(95));
}

TEST(ReadFolderLimited, ByNameInByteOrder) {
  fakes::FakePlatform fake;
  testing::TempFolder dir;
  for (std::string name : {"b", "a", "C", "d"}) dir.write(name, "");
  // In byte order "C" (43) comes before "a" (61). The limit of three leaves out "d", the last by
  // name, and a missing folder gives an empty list.
  EXPECT_EQ(read_folder_limited(dir.path(), 3),
            (std::vector<std::string>{dir.file("C"), dir.file("a"), dir.file("b")}));
  EXPECT_EQ(read_folder_limited(dir.file("missing"), 3), std::vector<std::string>{});
}

}  // namespace
}  // namespace brevant
