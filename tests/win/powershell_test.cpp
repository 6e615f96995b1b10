#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "support/stand_in_powershell.h"
#include "win/win.h"

namespace brevant {
namespace {

using testing::recorded_words;
using testing::StandInPowerShell;

// Ends each value with a semicolon, so no values give an empty string and two values cannot pass
// for one.
std::string dumped(const std::vector<Json>& values) {
  std::string out;
  for (const Json& value : values) out += dump_json(value) + ";";
  return out;
}

TEST(RunPowerShell, PassesTheExactArgumentsAndReadsTheJsonAnswer) {
  StandInPowerShell powershell;
  powershell.answer("[]", 0);
  run_powershell("Get-Thing | ConvertTo-Json -Compress", 10);
  EXPECT_EQ(powershell.args(),
            recorded_words({"-NoProfile", "-NonInteractive", "-Command",
                            "$ErrorActionPreference='Stop'; "
                            "[Console]::OutputEncoding=[Text.UTF8Encoding]::new(); "
                            "Get-Thing | ConvertTo-Json -Compress"}));

  struct Case {
    std::string output;
    int status;
    std::string expected;
  };
  // An array gives its elements and an object gives itself; any other JSON value gives nothing.
  // Leading byte order marks are skipped, even two in a row. Text after the value, or a non-zero
  // status, discards the whole answer.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF[{\"a\":1},2]\r\n", 0, "{\"a\":1};2;"},
      {"{\"b\":\"x\"}", 0, "{\"b\":\"x\"};"},
      {"\xEF\xBB\xBF  {\"c\":true}", 0, "{\"c\":true};"},
      {"[]", 0, ""},
      {"null", 0, ""},
      {"42", 0, ""},
      {"\"text\"", 0, ""},
      {"", 0, ""},
      {"not json", 0, ""},
      {"[1] junk", 0, ""},
      {"[1,2]", 1, ""},
  };
  for (const Case& c : cases) {
    powershell.answer(c.output, c.status);
    EXPECT_EQ(dumped(run_powershell("x", 10)), c.expected) << c.output;
  }
}

TEST(RunPowerShell, ActionScriptsSayOnlyWhetherTheySucceeded) {
  StandInPowerShell powershell;
  powershell.answer("anything", 0);
  EXPECT_TRUE(run_powershell_checked("Remove-Thing -Name 'x'"));
  EXPECT_EQ(powershell.args(),
            recorded_words({"-NoProfile", "-NonInteractive", "-Command",
                            "$ErrorActionPreference='Stop'; Remove-Thing -Name 'x'"}));
  // Output plays no part in the result: silence with status 0 succeeds, while "done" with status 1
  // fails.
  powershell.answer("", 0);
  EXPECT_TRUE(run_powershell_checked("x"));
  powershell.answer("done", 1);
  EXPECT_FALSE(run_powershell_checked("x"));
}

TEST(RunPowerShell, TimeOutAndMissingPowerShellGiveNoAnswer) {
  fakes::FakePlatform fake;
  // Nothing is scripted for powershell.exe yet, so these two calls cover a program that is not
  // there.
  EXPECT_EQ(run_powershell("x", 10).size(), 0u);
  EXPECT_FALSE(run_powershell_checked("x"));
  fake.programs.script("powershell.exe", {.output = "[1]", .forever = true});
  auto begin = fake.clock.monotonic_now();
  EXPECT_EQ(run_powershell("x", 10).size(), 0u);
  EXPECT_FALSE(run_powershell_checked("x"));
  // The action script's limit is 30 seconds.
  EXPECT_GT(fake.clock.monotonic_now() - begin, std::chrono::seconds(40));
  EXPECT_EQ(fake.programs.terminations(), (std::vector<uint32_t>{1, 1}));
}

TEST(PowerShellQuote, DoublesEveryKindOfSingleQuote) {
  struct Case {
    std::string text, expected;
  };
  // The literals are split around a, b and c because those are hex digits and would otherwise be
  // read as part of the escape before them. U+2018 to U+201B are doubled, while U+201C and U+2017,
  // just outside that range, and a cut-off sequence pass unchanged.
  const Case cases[] = {
      {"O'Brien", "O''Brien"},
      {"plain \"text\" $x `y", "plain \"text\" $x `y"},
      {"''", "''''"},
      {"\xE2\x80\x98"
       "a"
       "\xE2\x80\x99"
       "b"
       "\xE2\x80\x9A"
       "c"
       "\xE2\x80\x9B",
       "\xE2\x80\x98\xE2\x80\x98"
       "a"
       "\xE2\x80\x99\xE2\x80\x99"
       "b"
       "\xE2\x80\x9A\xE2\x80\x9A"
       "c"
       "\xE2\x80\x9B\xE2\x80\x9B"},
      {"\xE2\x80\x9C\xE2\x80\x97", "\xE2\x80\x9C\xE2\x80\x97"},  // double quote, not single
      {"\xE2\x80", "\xE2\x80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(powershell_quote(c.text), c.expected) << c.text;
}

TEST(WindowsDir, LowerCasedWithOneTrailingBackslash) {
  fakes::FakePlatform fake;
  EXPECT_EQ(windows_dir(), "c:\\windows\\");
  struct Case {
    std::string value, expected;
  };
  // Two trailing backslashes shrink to one and a missing one is added. Lower-casing reaches beyond
  // ASCII, as C3 84 becomes C3 A4. An empty value or one that is not valid UTF-8 gives the default
  // folder.
  const Case cases[] = {
      {"C:\\WINDOWS\\\\", "c:\\windows\\"},
      {"D:\\Win", "d:\\win\\"},
      {"E:\\\xC3\x84RGER\\", "e:\\\xC3\xA4rger\\"},
      {"", "c:\\windows\\"},
      {"C:\\\xFF", "c:\\windows\\"},
  };
  for (const Case& c : cases) {
    fake.environment.set("SystemRoot", c.value);
    EXPECT_EQ(windows_dir(), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace brevant
