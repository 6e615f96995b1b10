/*
 * Exercises the picking of files for quarantine and the move itself on real files in a temporary
 * folder, while a fake platform supplies the environment, the clock and failures on demand. The
 * fixture lays out the folders and names the agent's own program file. A test then writes files,
 * asks which are eligible or moves one, and compares the answer with what is on disk. Moves in one
 * test share a state folder and a case id, so their numbers run on from one move to the next. A
 * failure set early in a test also applies to its later moves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/links.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";

mode_t mode_of(const std::string& path) {
  // Zeroed, so a failed lstat gives mode 0 after the failure has been recorded. lstat looks at a
  // link itself, and the mask drops the file type bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A machine laid out in a temporary folder: the system drive under sys/, ProgramData under pd/.
class Quarantine : public ::testing::Test {
 protected:
  Quarantine() {
    fake.environment.set("SystemDrive", root.file("sys"));
    fake.environment.set("ProgramData", root.file("pd"));
    state = root.file("pd/Kestrane");
    std::filesystem::create_directories(state);
    root.write("sys/Users/bob/Brevant/brevant.exe", "me");
    // The file on disk lies under Brevant while the program path says BREVANT, so the agent's
    // folder is recognised only if letter case is ignored.
    fake.system.path = root.file("sys/Users/bob/BREVANT/brevant.exe");
  }
  std::string file(std::string_view name, std::string_view bytes = "MZ") {
    return root.write(name, bytes);
  }
  std::string qfolder() const { return quarantine_folder(state, kCase); }
  std::vector<std::string> eligible(const std::vector<std::string>& paths) {
    // The context is built anew for each call, so a change to the environment variables between
    // two calls takes effect. The state folder is passed in other letter case than the one the
    // fixture made.
    return quarantine_eligible_files(new_cleanup_context(root.file("PD/KESTRANE")), paths);
  }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
};

TEST_F(Quarantine, EligibleFilesAreRegularFilesUnderTheRootsOutsideTheAgent) {
  std::string users = file("sys/Users/bob/a.exe");
  std::filesystem::create_directories(root.file("PD/KESTRANE"));
  struct Case {
    std::string path;
    bool eligible;
  };
  // Building this table also writes the files: rows with file() create one, rows with root.file()
  // only name a path. sys/UsersX begins with the text sys/Users, so a root has to match up to a
  // folder boundary. The paths with .. and . lead to a.exe, which is eligible under its plain
  // path, and are refused for their spelling.
  const Case cases[] = {
      {users, true},
      {file("pd/vendor/b.exe"), true},
      {file("sys/Windows/Temp/c.exe"), true},  // SystemRoot unset: the drive's Windows folder
      {file("sys/Windows/System32/d.exe"), false},
      {file("sys/PerfLogs/e.exe"), true},
      {file("sys/UsersX/f.exe"), false},
      {file("other/g.exe"), false},
      {file("PD/KESTRANE/h.exe"), false},  // the state folder, any letter case
      {root.file("PD/KESTRANE"), false},
      {root.file("sys/Users/bob/Brevant/brevant.exe"), false},  // the program file
      {file("sys/Users/bob/Brevant/helper.exe"), false},        // and its folder
      {root.file("sys/Users/bob"), false},                      // a folder
      {root.file("sys/Users"), false},
      {root.file("sys/Users/bob/missing.exe"), false},
      {root.file("sys/Users/bob/../bob/a.exe"), false},
      {root.file("sys/Users/bob/./a.exe"), false},
      {root.file("pd/link.exe"), false},      // a link as the last component
      {root.file("pd/linked/a.exe"), false},  // and in the middle
      {"", false},
  };
  // The rows above hold just the paths of the links, so the links have to exist before the loop
  // runs. Without them those rows would be refused as missing files and prove nothing.
  if (!testing::make_symlink(users, root.file("pd/link.exe")))
    GTEST_SKIP() << testing::kNoLinksReason;
  if (!testing::make_symlink(root.file("sys/Users/bob"), root.file("pd/linked")))
    GTEST_SKIP() << testing::kNoLinksReason;
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    if (c.eligible) expected.push_back(c.path);
    EXPECT_EQ(eligible({c.path}), expected) << c.path;
  }
  // Duplicates once, in byte order.
  std::string b = root.file("pd/vendor/b.exe");
  // Three paths go in and two come out. The pd path sorts before the sys path although it was not
  // created first.
  EXPECT_EQ(eligible({b, users, b}), (std::vector<std::string>{b, users}));

  // SystemRoot names the Windows folder when set.
  fake.environment.set("SystemRoot", root.file("win"));
  std::string win_temp = file("win/Temp/i.exe");
  // The file under sys/Windows/Temp was eligible above and no longer is: SystemRoot replaces the
  // drive's Windows folder and does not add a second one.
  EXPECT_EQ(eligible({win_temp, root.file("sys/Windows/Temp/c.exe")}),
            std::vector<std::string>{win_temp});
  // Without the variables nothing names a root on this platform.
  fake.environment.unset("SystemDrive");
  fake.environment.unset("ProgramData");
  fake.environment.unset("SystemRoot");
  EXPECT_EQ(eligible({users, b}), std::vector<std::string>{});
}

TEST_F(Quarantine, AtMostSixteenInByteOrder) {
  std::vector<std::string> paths, first;
  // Counting down from 19 creates t.exe first and a.exe last, so the input is in reverse order.
  // Then paths[19 - i] is the file with letter 'a' + i, and the expected sixteen are a to p.
  // Cutting the list before sorting it would keep t down to e instead.
  for (int i = 19; i >= 0; --i) {
    paths.push_back(file("pd/many/" + std::string(1, static_cast<char>('a' + i)) + ".exe"));
  }
  for (int i = 0; i < 16; ++i) first.push_back(paths[19 - i]);
  EXPECT_EQ(eligible(paths), first);
}

TEST(QuarantineSafeName, KeepsEightyPlainCharacters) {
  struct Case {
    std::string path, name;
  };
  // Either slash separates folders. A character outside ASCII becomes one underscore however many
  // bytes it has: the two-byte first letter gives a single "_". A byte that is not valid UTF-8
  // gives one as well. When no usable last component remains, the name is "file". The literal is
  // split because the c of "code" would otherwise be read as part of the hex escape before it.
  const Case cases[] = {
      {"C:\\Users\\bob\\\xC3\xBCn\xC3\xAF"
       "code tool.exe",
       "_n_code_tool.exe"},
      {"/x/" + std::string(100, 'q'), std::string(80, 'q')},
      {"/x/dir/", "dir"},
      {"/", "file"},
      {"/x/..", "file"},
      {"C:\\", "file"},
      {"C:\\a\\b-c_d.e", "b-c_d.e"},
      {"/x/\xFF.exe", "_.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(quarantine_safe_name(c.path), c.name) << c.path;
}

TEST_F(Quarantine, MovesRealBytesUnderTheNextFreeNumber) {
  // The length is given because the bytes contain a zero, at which a plain C string would end.
  std::string bytes("MZ\0\x01\xFFtail", 8);
  std::string first = file(
      "sys/Users/bob/\xC3\xBCn\xC3\xAF"
      "code tool.exe",
      bytes);
  chmod(first.c_str(), 0444);
  // Taken before the move, since the path no longer exists afterwards.
  struct stat checked {};
  ASSERT_EQ(::lstat(first.c_str(), &checked), 0);
  // The file checked, and the file in quarantine after the move: the same one, renamed.
  const Json identity = {{"volume", static_cast<uint64_t>(checked.st_dev)},
                         {"file_id", static_cast<uint64_t>(checked.st_ino)},
                         {"file_id_high", 0}};
  auto moved = quarantine_file(state, kCase, first, "program file", 5);
  ASSERT_TRUE(moved.has_value()) << moved.error().why;
  std::string kept = qfolder() + "/00-_n_code_tool.exe";
  // "volume" and "file_id" describe the file checked and "kept_as" the file in quarantine; a
  // rename keeps both numbers, so they agree. "mode" 292 is octal 0444 in decimal. "uid" and "gid"
  // are 0 whoever runs the test, while "owner" and "group" carry the real ids as text.
  EXPECT_EQ(*moved, (Json{{"do", "moved"},
                          {"volume", identity.at("volume")},
                          {"file_id", identity.at("file_id")},
                          {"file_id_high", 0},
                          {"kept_as", identity},
                          {"kind", "program file"},
                          {"where", first},
                          {"kept", kept},
                          {"mode", 292},
                          {"uid", 0},
                          {"gid", 0},
                          {"perms", 0444},
                          {"owner", std::to_string(::getuid())},
                          {"group", std::to_string(::getgid())},
                          {"folder_owner", std::to_string(::getuid())}}));
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(root.read("pd/Kestrane/quarantine/" + std::string(kCase) + "/00-_n_code_tool.exe"),
            bytes);
  EXPECT_EQ(mode_of(kept) & 0222, 0u);

  // A writable file gives 438 and is read-only all the same.
  std::string second = file("pd/a.exe", "second");
  chmod(second.c_str(), 0644);
  auto again = quarantine_file(state, kCase, second, "startup folder item", 5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("kept"), qfolder() + "/01-a.exe");
  // 438 is octal 0666, yet the file had 0644, which is 420. So "mode" tells writable from
  // read-only and does not hold the exact permission bits.
  EXPECT_EQ(again->at("mode"), 438);
  EXPECT_EQ(again->at("kind"), "startup folder item");
  EXPECT_EQ(mode_of(qfolder() + "/01-a.exe") & 0222, 0u);

  // A taken name is skipped, never overwritten.
  root.write("pd/Kestrane/quarantine/" + std::string(kCase) + "/03-c.exe", "someone else");
  auto third = quarantine_file(state, kCase, file("pd/c.exe", "third"), "program file", 5);
  ASSERT_TRUE(third.has_value());
  // The folder holds 00, 01 and 03 by now, and the file becomes 04: the gap at 02 is not filled.
  EXPECT_EQ(third->at("kept"), qfolder() + "/04-c.exe");
  EXPECT_EQ(root.read("pd/Kestrane/quarantine/" + std::string(kCase) + "/03-c.exe"),
            "someone else");
  EXPECT_EQ(root.read("pd/Kestrane/quarantine/" + std::string(kCase) + "/04-c.exe"), "third");
}

TEST_F(Quarantine, CopiesWhenTheRenameFailsAndNeverLeavesTwoCopies) {
  std::string source = file("pd/b.exe", "payload");
  // With the rename refused, the bytes have to be copied and the source deleted.
  fake.files.fail("rename_no_replace", "quarantine");
  auto moved = quarantine_file(state, kCase, source, "program file", 5);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(root.read("pd/Kestrane/quarantine/" + std::string(kCase) + "/00-b.exe"), "payload");

  // The source cannot be deleted: the copy goes again, the file stays where it was.
  std::string stuck = file("pd/c.exe", "stuck");
  // The rename failure from above still holds, so this move copies too and then fails at deleting
  // the source.
  fake.files.fail("remove", "pd/c.exe", "locked");
  auto begin = fake.clock.monotonic_now();
  auto failed = quarantine_file(state, kCase, stuck, "program file", 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().why, "locked");
  EXPECT_EQ(root.read("pd/c.exe"), "stuck");
  // The one file left is 00-b.exe from the first move, so the copy of c.exe has been removed
  // again.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(qfolder()), {}), 1);
  // The retries wait on the fake clock, so the test can pin the total exactly.
  EXPECT_EQ(fake.clock.monotonic_now() - begin, std::chrono::milliseconds(1500));
}

TEST_F(Quarantine, SixAttemptsThenTheError) {
  std::string locked = file("pd/d.exe");
  fake.files.fail("rename_no_replace", "pd/d.exe");
  // Both ways of moving fail here, and the error reported is that of the copy, the later of the
  // two.
  fake.files.fail("copy_exclusive", "pd/d.exe", "sharing violation");
  auto begin = fake.clock.monotonic_now();
  auto failed = quarantine_file(state, kCase, locked, "program file", 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().why, "sharing violation");
  // Six attempts have five pauses between them, so 1500 ms comes to 300 ms a pause on average.
  EXPECT_EQ(fake.clock.monotonic_now() - begin, std::chrono::milliseconds(1500));
  EXPECT_TRUE(std::filesystem::exists(locked));

  // A link or a folder is never moved.
  if (!testing::make_symlink(locked, root.file("pd/link.exe")))
    GTEST_SKIP() << testing::kNoLinksReason;
  EXPECT_FALSE(quarantine_file(state, kCase, root.file("pd/link.exe"), "program file", 5));
  EXPECT_TRUE(std::filesystem::is_symlink(root.file("pd/link.exe")));
  EXPECT_FALSE(quarantine_file(state, kCase, root.file("pd"), "program file", 5));
}

}  // namespace
}  // namespace brevant
