/*
 * Checks how find_persistence asks PowerShell for startup entries and scheduled tasks that mention
 * a path, and how it turns the JSON answer into items. Each test first creates a FakePlatform and
 * scripts what powershell.exe prints and how it ends, then calls the search. The same fake records
 * starts and terminations, which show what was run.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

// The search script after the quoted path, as the Run keys and scheduled tasks are read.
const std::string kTail =
    R"ps('); $o=@(); )ps"
    R"ps(foreach($k in 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run','HKLM:\Software\Microsoft\Windows\CurrentVersion\Run'){ $i=Get-ItemProperty -Path $k -ErrorAction SilentlyContinue; )ps"
    R"ps(if($i){ foreach($n in $i.PSObject.Properties){ if([string]$n.Value -like ('*'+$p+'*')){ $o+=[pscustomobject]@{Kind='startup entry';Where=($k+' : '+$n.Name)} } } } }; )ps"
    R"ps(foreach($t in @(Get-ScheduledTask -ErrorAction SilentlyContinue)){ foreach($a in @($t.Actions)){ if(([string]$a.Execute+' '+[string]$a.Arguments) -like ('*'+$p+'*')){ $o+=[pscustomobject]@{Kind='scheduled task';Where=($t.TaskPath+$t.TaskName)} } } }; )ps"
    R"ps(@($o | Select-Object -First 6) | ConvertTo-Json -Compress)ps";

// Comparing items as JSON text covers kind and where in one string and keeps a failed comparison
// readable.
std::vector<std::string> items_text(const std::vector<PersistenceItem>& items) {
  std::vector<std::string> out;
  for (const PersistenceItem& item : items) out.push_back(dump_json(item.to_json()));
  return out;
}

TEST(FindPersistence, AShortPathStartsNothing) {
  fakes::FakePlatform fake;
  // This answer would give one item, so an empty result below comes from the path being turned
  // down.
  fake.programs.script("powershell.exe", {.output = R"({"Kind":"startup entry","Where":"x"})"});
  for (std::string_view path : {"", "C:", "C:\\", "a/b"}) {
    EXPECT_TRUE(find_persistence(path).empty()) << path;
  }
  // Must stay ahead of the next call, which does start PowerShell: its path has four characters,
  // those above at most three.
  EXPECT_TRUE(fake.programs.starts().empty());
  EXPECT_EQ(find_persistence("C:\\a").size(), 1u);
}

TEST(FindPersistence, RunsTheSearchWithThePathQuotedAndItsWildcardsEscaped) {
  fakes::FakePlatform fake;
  fake.programs.script("powershell.exe", {.output = "[]"});
  // An apostrophe, a typographic one (U+2019) and wildcard brackets.
  EXPECT_TRUE(find_persistence("C:\\Users\\O'Neil\\[x]\\it\xE2\x80\x99s*.exe").empty());
  // The apostrophe and U+2019 are both doubled, since PowerShell would end a single-quoted string
  // at either. Brackets and star stay unchanged here, because the script itself escapes them when
  // it runs.
  std::string script =
      "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); "
      "$p=[WildcardPattern]::Escape('C:\\Users\\O''Neil\\[x]\\it\xE2\x80\x99\xE2\x80\x99s*.exe" +
      kTail;
  EXPECT_EQ(fake.programs.starts(),
            (std::vector<std::vector<std::string>>{
                {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script}}));
}

TEST(FindPersistence, ReadsAtMostSixQualifyingItems) {
  fakes::FakePlatform fake;
  std::string long_where(210, 'w');
  fake.programs.script(
      "powershell.exe",
      {.output =
           "\xEF\xBB\xBF"
           R"([{"Kind":"startup entry","Where":"HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater"},)"
           R"({"Kind":"scheduled task","Where":""},)"
           R"({"Kind":"","Where":"\\Empty kind"},)"
           R"({"Kind":"scheduled task","Where":7},)"
           R"({"Where":"\\No kind"},)"
           R"({"Kind":"scheduled task","Where":"\\Tab\there"},)"
           R"({"Kind":"scheduled task","Where":")" +
           long_where +
           R"("},)"
           R"({"Kind":"scheduled task","Where":"\\T4"},)"
           R"({"Kind":"scheduled task","Where":"\\T5"},)"
           R"({"Kind":"scheduled task","Where":"\\T6"},)"
           R"({"Kind":"scheduled task","Where":"\\T7"}])"});
  // Of eleven entries, four are dropped for an empty, missing or non-text field and do not count
  // towards the limit: T6 is the tenth entry but the sixth kept, so T7 falls out. The tab becomes
  // a space, and 210 letters are cut to 200.
  EXPECT_EQ(
      items_text(find_persistence("C:\\Users\\x\\updater.exe")),
      (std::vector<std::string>{
          R"({"kind":"startup entry","where":"HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run : Updater"})",
          R"({"kind":"scheduled task","where":"\\Tab here"})",
          R"({"kind":"scheduled task","where":")" + std::string(200, 'w') + R"("})",
          R"({"kind":"scheduled task","where":"\\T4"})",
          R"({"kind":"scheduled task","where":"\\T5"})",
          R"({"kind":"scheduled task","where":"\\T6"})",
      }));
}

TEST(FindPersistence, FailuresGiveNothing) {
  fakes::FakePlatform fake;
  const std::string one = R"({"Kind":"scheduled task","Where":"\\T"})";
  struct Case {
    std::string name;
    fakes::FakeProgram program;
    std::size_t items;
  };
  // The non-zero exit and the time-out print the same good item as the first case, so their zero
  // comes from how the run ended.
  const Case cases[] = {
      {"a lone object", {.output = one}, 1},
      {"non-zero exit", {.output = one, .exit_code = 1}, 0},
      {"not JSON", {.output = "Access denied"}, 0},
      {"a text", {.output = "\"\\\\T\""}, 0},
      {"outlives its limit", {.output = one, .forever = true}, 0},
  };
  for (const Case& c : cases) {
    fake.programs.script("powershell.exe", c.program);
    EXPECT_EQ(find_persistence("C:\\Temp\\x.exe").size(), c.items) << c.name;
  }
  // Counted over all five cases, which share one fake: just the endless run is terminated.
  EXPECT_EQ(fake.programs.terminations().size(), 1u);
}

}  // namespace
}  // namespace brevant
