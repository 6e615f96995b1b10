/*
 * Runs the state file helpers against real temporary folders and checks what is left on disk as
 * well as what they return. Where a system call has to fail, a FakePlatform is declared in the
 * test; no helper is handed it, so it takes effect just by being in scope, and writes made before
 * that line run without it. The checks of permission bits come last in their tests, because
 * GTEST_SKIP leaves the test and the checks above it should run on every system.
 */
#include "base/state_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes/fake_platform.h"
#include "platform/platform.h"
#include "support/links.h"
#include "support/mode_bits.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

// Directory iteration has no fixed order, so the names are sorted and an expected list must be
// written in byte order. Names that start with a dot are listed too, so a hidden leftover would
// show up. A missing folder throws here.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteReplace, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempFolder dir;
  dir.write("learned.json", "old");
  ASSERT_TRUE(write_replace(dir.file("learned.json"), "{\"new\":1}"));
  EXPECT_EQ(dir.read("learned.json"), "{\"new\":1}");
  // A target that itself starts with a dot must stay: it is a real file, however much it looks
  // like a temporary one.
  ASSERT_TRUE(write_replace(dir.file(".hidden"), "x"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".hidden", "learned.json"}));
}

TEST(WriteReplace, MissingFolderFailsAndTargetUnchanged) {
  TempFolder dir;
  auto result = write_replace(dir.file("nowhere/settled.json"), "x");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());  // the system's own words, which differ per system
  // The missing parent is not created on the way; making folders is left to ensure_state_folder.
  EXPECT_FALSE(dir.exists("nowhere"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteReplace, FailedRenameRemovesTheTemporaryFile) {
  TempFolder dir;
  dir.write("settled.json", "old");
  fakes::FakePlatform fake;
  // The failure comes at the rename, when the new bytes already lie in a temporary file, so this
  // checks the clean-up after a half-finished write.
  fake.files.fail("rename", "settled.json", "rename refused");
  auto result = write_replace(dir.file("settled.json"), "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "rename refused");
  EXPECT_EQ(dir.read("settled.json"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settled.json"});
}

// Eight threads replace one target 50 times each, 400 replacements in all. Each thread writes 4096
// copies of its own letter, 'a' to 'h', so bytes from two writers in one temporary file would show
// as mixed letters, and a temporary renamed away by another thread as a failed write.
TEST(WriteReplace, ConcurrentWritersNeverShareATemporaryFile) {
  TempFolder dir;
  std::string target = dir.file("kestrane-paused.json");
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      // ASSERT_TRUE returns from the lambda only: a failed write ends this thread's loop, while
      // the other writers go on and are still joined.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_replace(target, body));
    });
  }
  for (auto& w : writers) w.join();
  std::string final_bytes = dir.read("kestrane-paused.json");
  ASSERT_EQ(final_bytes.size(), 4096u);
  EXPECT_EQ(final_bytes, std::string(4096, final_bytes[0]));  // one writer's whole bytes
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kestrane-paused.json"});
}

TEST(StateFolder, CreatedForTheOwnerOnly) {
  TempFolder dir;
  std::string state = dir.file("a/b/Kestrane");
  ASSERT_TRUE(ensure_state_folder(state));
  // The first call also made the missing parents a and a/b.
  EXPECT_TRUE(ensure_state_folder(state));  // existing: nothing to do
  dir.write("file", "x");
  EXPECT_FALSE(ensure_state_folder(dir.file("file")));  // a file where the folder should be
  if (!testing::has_mode_bits()) GTEST_SKIP() << testing::kNoModeBitsReason;
  EXPECT_EQ(testing::mode_of(state), std::filesystem::perms::owner_all);
}

TEST(WriteReplace, NewFilesAreOwnerOnlyAndTheFolderIsFlushed) {
  TempFolder dir;
  ASSERT_TRUE(write_replace(dir.file("trusted.json"), "[]"));
  // The rename is only safe once the folder is on disk: a failed flush is reported.
  fakes::FakePlatform fake;
  fake.files.fail("sync_folder", dir.path(), "flush refused");
  // Unlike after a refused rename, the content of the target is not checked here: the flush
  // follows the rename, so an error from write_replace does not promise that the old bytes are
  // still in place.
  auto result = write_replace(dir.file("trusted.json"), "[1]");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "flush refused");
  if (!testing::has_mode_bits()) GTEST_SKIP() << testing::kNoModeBitsReason;
  EXPECT_EQ(testing::mode_of(dir.file("trusted.json")),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// read_state_file has three outcomes: the text, an empty optional for a file that is not there,
// and an error for something that is there but may not be read. Callers must keep the last two
// apart.
TEST(StateFileReading, OnlyRegularFilesAreReadAndLinksAreNotFollowed) {
  TempFolder dir;
  std::string target = dir.write("target", "secret");
  if (!testing::make_symlink(target, dir.file("link"))) GTEST_SKIP() << testing::kNoLinksReason;
  std::filesystem::create_directory(dir.file("folder"));
  dir.write("big", std::string(kStateFileLimit + 1, 'x'));
  dir.write("plain", "[1]");

  EXPECT_EQ(read_state_file(dir.file("plain")).value(), std::optional<std::string>("[1]"));
  EXPECT_EQ(read_state_file(dir.file("missing")).value(), std::nullopt);
  // A missing parent folder counts as a missing file, not as an error.
  EXPECT_EQ(read_state_file(dir.file("folder/missing/x")).value(), std::nullopt);
  // A named pipe is the Linux build's case of its own (linux_state_files_test.cpp).
  for (std::string name : {"link", "folder", "big"}) {
    auto read = read_state_file(dir.file(name));
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().starts_with(dir.file(name) + " ")) << read.error();
    // The size limit does not stop read_state_lines, which reads the end of a long file, so "big"
    // is exempt here; the link and the folder must fail for both functions.
    EXPECT_FALSE(read_state_lines(dir.file(name)) && name != "big") << name;
  }
  EXPECT_EQ(read_state_file(dir.file("link")).error(), dir.file("link") + " is a symbolic link");
}

TEST(StateFileReading, LinesOfALongFileAreTheWholeLinesOfItsEnd) {
  TempFolder dir;
  // Both "\r\n" and "\n" end a line, an empty line is kept, and a last line without a line end
  // still counts.
  dir.write("short.jsonl", "a\r\nb\n\nc");
  EXPECT_EQ(read_state_lines(dir.file("short.jsonl")).value(),
            (std::vector<std::string>{"a", "b", "", "c"}));
  // A line cut by the window's start is left out; the byte before the window decides.
  std::string last(kStateFileLimit - 11, 'y');
  for (char before : {'x', '\n'}) {
    // After "first\n" and the byte `before`, 7 bytes in all, come 10 + (limit - 11) + 1 = limit
    // bytes, so the window starts exactly at "123456789". With 'x' before it that line is the tail
    // of "x123456789" and is dropped; with '\n' it is whole and kept.
    dir.write("long.jsonl", std::string("first\n") + before + "123456789\n" + last + "\n");
    auto lines = read_state_lines(dir.file("long.jsonl")).value().value();
    std::vector<std::string> expected;
    if (before == '\n') expected.push_back("123456789");
    expected.push_back(last);
    // Compared inside EXPECT_TRUE, so a failure prints the line count and not a line almost as
    // long as the limit.
    EXPECT_TRUE(lines == expected) << int(before) << ": " << lines.size() << " lines";
  }
}

TEST(StateFolder, AFolderOfAnotherUserOrWritableByOthersIsRefused) {
  TempFolder dir;
  EXPECT_TRUE(check_state_folder(dir.path()));
  EXPECT_TRUE(check_state_folder(dir.file("missing")));
  dir.write("file", "x");
  EXPECT_TRUE(check_state_folder(dir.file("file")));  // no folder: the commands say what is wrong
  if (!testing::has_mode_bits()) GTEST_SKIP() << testing::kNoModeBitsReason;
  // The bits are added to those the folder has, so the owner's own access stays and the write bits
  // of the others are the only change.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::group_write | std::filesystem::perms::others_write,
      std::filesystem::perm_options::add);
  auto refused = check_state_folder(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the state folder " + dir.path() +
                                          " can be written by other users; "))
      << refused.error();
}

TEST(JoinPath, EmptyFolderAndSeparators) {
  const std::string sep(1, platform::system().path_separator());
  // An empty folder adds no separator, which would turn the relative name into one at the root.
  EXPECT_EQ(join_path("", "cases.jsonl"), "cases.jsonl");
  EXPECT_EQ(join_path("s", "cases.jsonl"), "s" + sep + "cases.jsonl");
  EXPECT_EQ(join_path("s" + sep, "cases.jsonl"), "s" + sep + "cases.jsonl");
  EXPECT_EQ(join_path("/s/", "cases.jsonl"), "/s/cases.jsonl");  // '/' ends a folder everywhere
}

}  // namespace
}  // namespace brevant
