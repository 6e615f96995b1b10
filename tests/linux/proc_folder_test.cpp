/*
 * Checks how a process entry is put together from a /proc style folder: the stat line gives name,
 * parent and start, and the exe link gives the path and, where it can, a better name. Made folders
 * cover odd and broken input, injected failures cover files that cannot be read, and the last test
 * compares the reader with the live /proc. A bad stat line gives no entry at all, while a missing
 * link only leaves the path empty.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_platform.h"
#include "linux/linux.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

// A stat line: the id, the name in parentheses, then the state, the parent, 17 fields, the
// start at field 19, and `extra` fields after it.
std::string stat_line(std::string_view name, std::string_view parent, std::string_view start,
                      int extra = 32) {
  std::string line = "5 (" + std::string(name) + ") S " + std::string(parent);
  // Counting from 0 after the closing parenthesis, the state is field 0, the parent 1 and these
  // zeros 2 to 18, which puts the start at 19.
  for (int i = 0; i < 17; ++i) line += " 0";
  line += " " + std::string(start);
  for (int i = 0; i < extra; ++i) line += " 1";
  return line + "\n";
}

TEST(ProcFolder, ReadsTheStatFileAndTheExeLink) {
  fakes::FakePlatform fake;
  TempFolder folder;
  struct Case {
    std::string label;
    std::string stat;                // the stat file's bytes; empty: no stat file
    // The part after the target's last slash replaces the stat name. For "/opt/app/" that part is
    // empty, so "kworker" stays; "relative" has no slash and is taken whole.
    std::optional<std::string> exe;  // the link's target; nothing: no link
    std::optional<ProcessEntry> entry;
  };
  // The name runs from the first opening to the last closing parenthesis, so "a) b (c" survives
  // whole. One leading plus is accepted in a number, a second is not. The line may end right after
  // the start, but the "19 fields" row cuts the start off and is refused. Numbers past 32 bits for
  // the parent or 64 for the start give no entry instead of a wrapped value.
  const Case cases[] = {
      {"plain", stat_line("bash", "1", "777"), "/usr/bin/bash",
       ProcessEntry{"bash", "/usr/bin/bash", 777, 5, 1}},
      {"name with blanks and parentheses", stat_line("a) b (c", "+7", "9"), std::nullopt,
       ProcessEntry{"a) b (c", "", 9, 5, 7}},
      {"exe target ending in a slash", stat_line("kworker", "2", "0"), "/opt/app/",
       ProcessEntry{"kworker", "/opt/app/", 0, 5, 2}},
      {"exe target without a slash", stat_line("x", "2", "0"), "relative",
       ProcessEntry{"relative", "relative", 0, 5, 2}},
      {"largest numbers", stat_line("x", "4294967295", "18446744073709551615", 0), std::nullopt,
       ProcessEntry{"x", "", 18446744073709551615u, 5, 4294967295u}},
      {"invalid UTF-8 in the name", stat_line("a\xff", "1", "3"), std::nullopt,
       ProcessEntry{"a\xEF\xBF\xBD", "", 3, 5, 1}},
      {"19 fields",
       stat_line("x", "1", "3", 0).substr(0, stat_line("x", "1", "3", 0).rfind(' ')) + "\n",
       std::nullopt, std::nullopt},
      {"parent of minus one", stat_line("x", "-1", "3"), std::nullopt, std::nullopt},
      {"lone plus", stat_line("x", "+", "3"), std::nullopt, std::nullopt},
      {"double plus", stat_line("x", "++1", "3"), std::nullopt, std::nullopt},
      {"parent beyond 32 bits", stat_line("x", "4294967296", "3"), std::nullopt, std::nullopt},
      {"start beyond 64 bits", stat_line("x", "1", "18446744073709551616"), std::nullopt,
       std::nullopt},
      {"start with a letter", stat_line("x", "1", "3a"), std::nullopt, std::nullopt},
      {"no opening parenthesis", "5 x) S 1 2 3\n", std::nullopt, std::nullopt},
      {"closing before opening", "5 )x( S" + stat_line("x", "1", "3").substr(7), std::nullopt,
       std::nullopt},
      {"nothing after the name", "5 (x)", std::nullopt, std::nullopt},
      {"no stat file", "", "/usr/bin/x", std::nullopt},
  };
  uint32_t pid = 100;
  for (const Case& c : cases) {
    std::string dir = folder.file(std::to_string(pid));
    std::filesystem::create_directories(dir);
    if (!c.stat.empty()) folder.write(std::to_string(pid) + "/stat", c.stat);
    if (c.exe) std::filesystem::create_symlink(*c.exe, dir + "/exe");
    std::optional<ProcessEntry> expected = c.entry;
    // The rows carry 5, the id written in each stat line, but the id expected is that of the
    // folder asked for, from 100 up: the number inside the file is not used.
    if (expected) expected->pid = pid;
    EXPECT_EQ(read_proc_stat(folder.path(), pid), expected) << c.label;
    // The link is read on its own, so its target is expected even where the stat line is refused
    // or missing.
    EXPECT_EQ(read_proc_exe(folder.path(), pid), c.exe.value_or("")) << c.label;
    ++pid;
  }
}

TEST(ProcFolder, UnreadableFilesGiveNothing) {
  fakes::FakePlatform fake;
  TempFolder folder;
  folder.write("8/stat", stat_line("x", "1", "3"));
  std::filesystem::create_symlink("/usr/bin/x", folder.file("8/exe"));
  // Shows that the files read well first, so the empty results below come from the injected
  // failures.
  ASSERT_TRUE(read_proc_stat(folder.path(), 8).has_value());

  fake.files.fail("read_link", "/8/exe");
  EXPECT_EQ(read_proc_exe(folder.path(), 8), "");
  // Without the link the entry stays, with the name from the stat line and an empty path.
  EXPECT_EQ(read_proc_stat(folder.path(), 8), (ProcessEntry{"x", "", 3, 8, 1}));

  fake.files.fail("read", "/8/stat");
  EXPECT_EQ(read_proc_stat(folder.path(), 8), std::nullopt);

  // An exe that is a plain file, not a link.
  folder.write("9/exe", "not a link");
  EXPECT_EQ(read_proc_exe(folder.path(), 9), "");
}

TEST(ProcFolder, ReadsTheLiveProcFolderOfThisProcess) {
  uint32_t own = static_cast<uint32_t>(::getpid());
  auto entry = read_proc_stat("/proc", own);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->pid, own);
  EXPECT_EQ(entry->parent, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(entry->path, std::filesystem::read_symlink("/proc/self/exe").string());
  // The kernel cuts the name in the stat file to 15 bytes, so a longer program name matches only
  // when it is taken from the link.
  EXPECT_EQ(entry->name, std::filesystem::path(entry->path).filename().string());
  EXPECT_GT(entry->start, 0u);
}

}  // namespace
}  // namespace brevant
