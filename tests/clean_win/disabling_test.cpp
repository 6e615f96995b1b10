/*
 * Checks the exact PowerShell text that disables a Run value, a scheduled task or a service, and
 * how each such action is tied to the case's record. A step is written before its command starts
 * and taken out again if the command fails; the fake powershell.exe makes this visible by copying
 * the record's text while it runs. The agent's own services and task are refused before either
 * happens. The last test covers the list of allowed startup items, a JSON file in the same kind of
 * state folder.
 */
#include <gtest/gtest.h>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
// Makes an error that a cmdlet would only report end the script, so that a failure can show in the
// exit code.
const std::string kPrefix = "$ErrorActionPreference='Stop'; ";

TEST(PowerShellLiterals, QuoteAndEscapeWildcards) {
  struct Case {
    std::string text, quoted, name;
  };
  // PowerShell also takes the curly apostrophe as a quote mark, so both columns double it like the
  // straight one. The name column further puts a backquote before each wildcard character and
  // before a backquote itself. A dollar sign stays as it is, since single-quoted text is not
  // expanded.
  const Case cases[] = {
      {"plain", "'plain'", "'plain'"},
      {"O'Brien\xE2\x80\x99s", "'O''Brien\xE2\x80\x99\xE2\x80\x99s'",
       "'O''Brien\xE2\x80\x99\xE2\x80\x99s'"},
      {"a*b?[c]`d", "'a*b?[c]`d'", "'a`*b`?`[c`]``d'"},
      {"$x \"y\"", "'$x \"y\"'", "'$x \"y\"'"},
      {"", "''", "''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q(c.text), c.quoted) << c.text;
    EXPECT_EQ(qn(c.text), c.name) << c.text;
  }
}

class Disabling : public ::testing::Test {
 protected:
  // Built once the fake platform exists, because the context takes its drive root from the
  // environment.
  Disabling() { context = new_cleanup_context(state.path()); }

  // PowerShell answers with `status`; each call notes whether its step was in the record while
  // it ran.
  void powershell_exits(int status) {
    // The status is captured by value, as the handler runs after this call has returned.
    fake.programs.respond("powershell.exe", [this, status](const std::vector<std::string>&) {
      record_while_running.push_back(state.read("cleanup/" + std::string(kCase) + ".json"));
      return fakes::FakeProgram{.exit_code = static_cast<uint32_t>(status)};
    });
  }
  // The script is the last argument of the latest start; the text is empty when nothing was
  // started.
  std::string command() {
    auto starts = fake.programs.starts();
    return starts.empty() ? "" : starts.back().back();
  }
  bool record_exists() { return state.exists("cleanup/" + std::string(kCase) + ".json"); }

  fakes::FakePlatform fake;
  testing::TempFolder state;
  CleanupContext context;
  std::vector<std::string> record_while_running;
};

TEST_F(Disabling, EachCommandIsExactAndItsStepIsRecordedBeforeItRuns) {
  powershell_exits(0);
  const std::string key =
      "Registry::HKEY_USERS\\S-1'2\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  auto run = disable_run_value(context, kCase, key, "up*d?[x]`'", "c:\\a.exe", true, 100);
  // The step keeps the key, name and value unescaped; quoting belongs to the command alone.
  Json run_step = {{"do", "run"},   {"kind", "startup entry"}, {"where", key + " : up*d?[x]`'"},
                   {"key", key},    {"name", "up*d?[x]`'"},    {"value", "c:\\a.exe"},
                   {"expand", true}};
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, run_step);
  // The key goes to -LiteralPath, so only its quote is doubled. -Name accepts wildcards, so there
  // the pattern characters are escaped too, or the command could remove other values that match.
  EXPECT_EQ(command(),
            kPrefix +
                "Remove-ItemProperty -LiteralPath "
                "'Registry::HKEY_USERS\\S-1''2\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
                "-Name 'up`*d`?`[x`]``'''");

  auto task = disable_task(context, kCase, "\\Vendor's\\", "Up[1]", 101);
  Json task_step = {{"do", "task"},
                    {"kind", "scheduled task"},
                    {"where", "\\Vendor's\\Up[1]"},
                    {"path", "\\Vendor's\\"},
                    {"name", "Up[1]"}};
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(*task, task_step);
  // The task's name keeps its brackets unescaped, unlike the Run value's name above.
  EXPECT_EQ(
      command(),
      kPrefix + "Disable-ScheduledTask -TaskPath '\\Vendor''s\\' -TaskName 'Up[1]' | Out-Null");

  struct Service {
    std::string start, kept;
  };
  // "Auto" is kept as "Automatic", the word that Set-Service accepts for a start type; "Manual" is
  // the same in both.
  for (const Service& s : {Service{"Manual", "Manual"}, Service{"Auto", "Automatic"}}) {
    auto service = disable_service(context, kCase, "sv*c'", s.start, 102);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(*service, (Json{{"do", "service"},
                              {"kind", "service"},
                              {"where", "sv*c'"},
                              {"name", "sv*c'"},
                              {"start", s.kept}}));
    // Only the name given to Stop-Service has its wildcard escaped. SilentlyContinue overrides the
    // prefix for that one command, so a service that cannot be stopped is still disabled.
    EXPECT_EQ(command(), kPrefix +
                             "Stop-Service -Name 'sv`*c''' -Force -ErrorAction SilentlyContinue; "
                             "Set-Service -Name 'sv*c''' -StartupType Disabled");
  }

  // Each step was in the record while its command ran.
  ASSERT_EQ(record_while_running.size(), 4u);
  EXPECT_NE(record_while_running[0].find(dump_json(run_step)), std::string::npos);
  EXPECT_NE(record_while_running[1].find(dump_json(task_step)), std::string::npos);
  auto record = parse_json(state.read("cleanup/" + std::string(kCase) + ".json"));
  EXPECT_EQ(record->at("steps").size(), 4u);
}

TEST_F(Disabling, AFailingCommandLeavesNoStep) {
  powershell_exits(1);
  EXPECT_FALSE(disable_run_value(context, kCase, "HKLM:\\K", "v", "x", false, 1));
  EXPECT_FALSE(disable_task(context, kCase, "\\", "t", 1));
  EXPECT_FALSE(disable_service(context, kCase, "s", "Manual", 1));
  EXPECT_EQ(record_while_running.size(), 3u);
  // A text that is not empty shows that the step was written first and withdrawn afterwards, not
  // merely skipped.
  for (const std::string& during : record_while_running) EXPECT_NE(during, "");
  EXPECT_FALSE(record_exists());

  // Steps of earlier clean-ups stay.
  Json old = {{"do", "failed"}, {"kind", "program file"}, {"where", "/x"}};
  ASSERT_TRUE(write_cleanup_record(state.path(), kCase, {old}, 1));
  // Only the failed attempt's own step is withdrawn. The older one keeps the file alive, but its
  // time moves on to 2.
  EXPECT_FALSE(disable_task(context, kCase, "\\", "t", 2));
  EXPECT_EQ(state.read("cleanup/" + std::string(kCase) + ".json"),
            dump_json(Json{{"at", 2}, {"steps", {old}}}));
}

TEST_F(Disabling, TheAgentsOwnServicesAndTaskAreNeverTouched) {
  powershell_exits(0);
  EXPECT_FALSE(disable_service(context, kCase, "Brevant", "Auto", 1));
  EXPECT_FALSE(disable_service(context, kCase, "BREVANT-service", "Auto", 1));
  // Names are compared without regard to case, and a task is the agent's own only in the root
  // folder: the last call disables one of the same name under another folder.
  EXPECT_FALSE(disable_task(context, kCase, "\\", "BreVant", 1));
  EXPECT_TRUE(fake.programs.starts().empty());
  EXPECT_FALSE(record_exists());
  EXPECT_TRUE(disable_task(context, kCase, "\\Other\\", "brevant", 1));
}

TEST(StartupAllowed, AddsLowerCasedOnceUpToTheLimitAndRemovesOnlyWhatWasUsed) {
  fakes::FakePlatform fake;
  testing::TempFolder state;
  std::string file(kStartupAllowedFile);
  EXPECT_EQ(*read_startup_allowed(state.path()), std::vector<std::string>{});
  EXPECT_TRUE(allow_startup_item(state.path(), "HKLM:\\Run : \xC3\x84pp"));
  // Lower-casing reaches beyond ASCII, so the capital and small umlaut make one entry and the
  // second add reports false.
  EXPECT_FALSE(allow_startup_item(state.path(), "hklm:\\run : \xC3\xA4pp"));
  EXPECT_EQ(state.read(file), "[\"hklm:\\\\run : \xC3\xA4pp\"]");

  // Content that is not a list of texts counts as empty; a list that cannot be read is kept.
  state.write(file, "[\"a\",1]");
  // One element that is not text voids the whole list: "a" is dropped too, and the next add writes
  // a list holding only "b".
  EXPECT_EQ(*read_startup_allowed(state.path()), std::vector<std::string>{});
  EXPECT_TRUE(allow_startup_item(state.path(), "B"));
  EXPECT_EQ(state.read(file), "[\"b\"]");
  // Unlike bad content, a failed read refuses the add, so entries that could not be seen are not
  // overwritten.
  fake.files.fail("read", file);
  EXPECT_FALSE(read_startup_allowed(state.path()).has_value());
  EXPECT_FALSE(allow_startup_item(state.path(), "c"));
  fake.files.clear_failures();
  EXPECT_EQ(state.read(file), "[\"b\"]");

  Json full = Json::array();
  // With 500 entries the list is full; a further one is refused and the file stays as it was.
  for (int i = 0; i < 500; ++i) full.push_back("k" + std::to_string(i));
  state.write(file, dump_json(full));
  EXPECT_FALSE(allow_startup_item(state.path(), "new"));
  EXPECT_EQ(state.read(file), dump_json(full));

  state.write(file, "[\"a\",\"b\",\"a\",\"c\"]");
  // Each name given uses up one entry, the first that matches, so the second "a" stays. A name
  // that is not in the list is ignored.
  remove_startup_allowed(state.path(), {"a", "c", "zzz"});
  EXPECT_EQ(state.read(file), "[\"b\",\"a\"]");
}

}  // namespace
}  // namespace brevant
