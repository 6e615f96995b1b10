/*
 * Checks how startup entries become command text and candidate paths. read_text_file decodes raw
 * bytes, task_commands pulls commands out of task XML, and startup_command picks the source that
 * fits the entry's variant. The path splitting and the patterns work on plain strings, so only the
 * tests that read files set up a fake platform and a temporary folder.
 */
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "fakes/fake_platform.h"
#include "startup_win/startup_win.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

TEST(ReadTextFile, Table) {
  fakes::FakePlatform fake;
  TempFolder folder;
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // Marked bytes get one UTF-16 reading; unmarked bytes are read as text and then, after a
  // newline, as UTF-16, where an odd last byte is dropped. Hence "empty" still gives the newline.
  // The length 14 is the 2 mark bytes plus six 2-byte units; without it the string would end at
  // the first zero byte.
  const Case cases[] = {
      {"mark",
       std::string("\xFF\xFE"
                   "A\0\t\0B\0\r\0\n\0C\0",
                   14),
       "AB\nC"},
      {"odd byte", "abc", "abc\n\xE6\x89\xA1"},  // U+6261, the units of "ab"
      {"empty", "", "\n"},
      {"controls after a mark",
       std::string("\xFF\xFE"
                   "A\0\x7F\0\x85\0\t\0\xA0\0"
                   "B\0",
                   14),
       "A\xC2\xA0"
       "B"},
  };
  for (const Case& c : cases) {
    std::string path = folder.write(c.name, c.bytes);
    EXPECT_EQ(read_text_file(path), c.text) << c.name;
  }
  std::string plain = read_text_file(folder.write("plain",
                                                  "a\x7F"
                                                  "b\xC2\x85"
                                                  "c\xFF"));
  EXPECT_EQ(plain.substr(0, plain.find('\n')), "abc\xEF\xBF\xBD");
  EXPECT_EQ(read_text_file(folder.file("missing")), "");
  EXPECT_EQ(read_text_file(folder.path()), "");
}

TEST(ReadTextFile, ReadsOnlyTheHead) {
  fakes::FakePlatform fake;
  TempFolder folder;
  std::string bytes(300000, 'a');
  // The first byte past the limit, so a read that is one byte too long shows up as a 'Z'.
  bytes[262144] = 'Z';
  std::string marked = "\xFF\xFE" + bytes;
  std::string plain_text = read_text_file(folder.write("plain", bytes));
  std::string head(262144, 'a');
  EXPECT_EQ(plain_text.substr(0, 262145), head + "\n");
  EXPECT_EQ(plain_text.find('Z'), std::string::npos);
  // 262144 bytes as text, the newline, then the same bytes as 131072 two-byte units.
  EXPECT_EQ(count_chars(plain_text), 262144u + 1 + 131072);
  // The mark counts among the bytes read.
  EXPECT_EQ(count_chars(read_text_file(folder.write("marked", marked))), 131071u);
}

TEST(TaskCommands, Table) {
  struct Case {
    std::string name, xml, command;
  };
  const std::string exec =
      "<Actions><Exec><Command>C:\\x.exe</Command>"
      "<Arguments>-a &quot;b&quot;</Arguments></Exec></Actions>";
  // Only an Enabled inside Settings switches the task off, even when Settings is never closed.
  // Entities are decoded once, so "&amp;lt;" ends as "&lt;" and not "<", and numeric ones stay as
  // written.
  const Case cases[] = {
      {"exec", exec, "C:\\x.exe -a \"b\""},
      {"disabled in settings", "<Settings><Enabled>false</Enabled></Settings>" + exec, ""},
      {"settings without an end", exec + "<Settings><x/><Enabled>false</Enabled>", ""},
      {"disabled trigger only",
       "<Triggers><LogonTrigger><Enabled>false</Enabled></LogonTrigger></Triggers>"
       "<Settings><Enabled>true</Enabled></Settings>" +
           exec,
       "C:\\x.exe -a \"b\""},
      {"case matters", "<settings><Enabled>false</Enabled></settings>" + exec,
       "C:\\x.exe -a \"b\""},
      {"two actions",
       "<Exec><Command>a.exe</Command><Arguments>1</Arguments></Exec>"
       "<Exec><Command>b.exe</Command><Arguments>2\n3</Arguments></Exec>",
       "a.exe 1 b.exe 2\n3"},
      {"entities in order", "<Command>&amp;lt; &lt;&gt; &apos;x&apos; &#65;</Command>",
       "&lt; <> 'x' &#65;"},
      {"empty parts keep their blanks", "<Command></Command><Arguments>x</Arguments>", " x"},
      {"none", "<Task/>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(task_commands(c.xml), c.command) << c.name;
}

TEST(CommandPaths, ThePartsExampleInItsOrder) {
  std::set<std::string> paths =
      command_paths("\"C:\\Program Files\\App\\app.exe\" /run,C:\\Temp\\y.dll;");
  // The set sorts by bytes: '/' comes before 'C', and "C:\Program" before the longer path it
  // begins.
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
            (std::vector<std::string>{"/run,C:\\Temp\\y.dll", "C:\\Program",
                                      "C:\\Program Files\\App\\app.exe", "C:\\Temp\\y.dll",
                                      "Files\\App\\app.exe"}));
}

TEST(CommandPaths, WordsAndUnicodeWhiteSpace) {
  std::set<std::string> paths = command_paths("  a\xE3\x80\x80 \"\" ,;  'b' ");
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
            (std::vector<std::string>{"", "a", "b"}));
  EXPECT_TRUE(command_paths("").empty());
}

TEST(StartupPatterns, Table) {
  // The extension may be followed by a dot but not by another letter, as "C:\a.exec" shows below.
  EXPECT_EQ(EXECUTABLE_PATH.find_all("C:\\a.exe.bak"),
            (std::vector<std::string_view>{"C:\\a.exe"}));
  EXPECT_TRUE(EXECUTABLE_PATH.find_all("%TEMP%\\a.exe").empty());
  EXPECT_EQ(EXECUTABLE_PATH.find_all("run d:\\My Tools\\x.PS1 and \"e:\\y.scr\""),
            (std::vector<std::string_view>{"d:\\My Tools\\x.PS1", "e:\\y.scr"}));
  EXPECT_TRUE(EXECUTABLE_PATH.find_all("C:\\a|b.exe").empty());
  EXPECT_TRUE(EXECUTABLE_PATH.find_all("C:\\a.exec").empty());

  EXPECT_TRUE(ENV_TEMP_REF.search("%TEMP%\\a.exe"));
  EXPECT_TRUE(ENV_TEMP_REF.search("$Env:tmp\\x"));
  EXPECT_TRUE(ENV_TEMP_REF.search("%public%"));
  EXPECT_FALSE(ENV_TEMP_REF.search("%TEMPLATES%"));
  EXPECT_FALSE(ENV_TEMP_REF.search("C:\\Temp\\x"));

  // The empty pair cannot match, so its second quote pairs with the one that opens "c", giving a
  // blank; the quote that closes "c" then pairs with the one before "open". The text c itself is
  // never returned.
  EXPECT_EQ(regex_match_texts(QUOTED_PART, "\"a b\" x \"\" \"c\" \"open"),
            (std::vector<std::string>{"a b", " ", " "}));
}

TEST(StartupCommand, ByVariant) {
  fakes::FakePlatform fake;
  TempFolder folder;
  std::string item = folder.write("item.bat", "start x.exe");
  std::string task = folder.write("task", "<Command>y.exe</Command>");
  // Only the start is compared, because an unmarked file's UTF-16 reading follows the newline.
  EXPECT_TRUE(startup_command({"k", "f", "startup folder item", FolderItem{item}})
                  .starts_with("start x.exe\n"));
  EXPECT_EQ(startup_command({"k", "f", "startup entry", RunValue{"K", "V", "%TEMP%\\a", true}}),
            "%TEMP%\\a");
  EXPECT_EQ(startup_command({"k", "f", "scheduled task", TaskFile{task, "\\", "task"}}), "y.exe");
  EXPECT_EQ(startup_command({"k", "f", "service", Service{"s", "C:\\s.exe", 2}}), "C:\\s.exe");
}

}  // namespace
}  // namespace brevant
