// Quarantine and restore change only the file they checked: a name swapped meanwhile, a file with
// more than one name, set-id bits that a record cannot vouch for, a folder made again by another
// owner, links under or to the state folder, and the temporaries a crash left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/links.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
const std::string kMe = std::to_string(::geteuid());

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t entries_in(const std::string& folder) {
  std::error_code error;
  auto it = std::filesystem::directory_iterator(folder, error);
  return error ? 0 : static_cast<std::size_t>(std::distance(it, {}));
}

class CheckedFile : public ::testing::Test {
 protected:
  CheckedFile() {
    state = root.file("state");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
  }
  std::string qfolder() const { return quarantine_folder(state, kCase); }
  // A file in the case's quarantine folder with these bits, and the "moved" step of a record
  // written before the owner was kept: `extra` adds members.
  Json quarantined(const std::string& where, mode_t bits, const Json& extra = Json::object()) {
    std::string kept = root.write("state/quarantine/" + std::string(kCase) + "/00-f", "MZ");
    EXPECT_EQ(::chmod(kept.c_str(), bits), 0);
    Json step = {{"do", "moved"},  {"kind", "program file"},
                 {"where", where}, {"kept", kept},
                 {"mode", 438},    {"uid", 0},
                 {"gid", 0}};
    step.update(extra);
    return step;
  }
  void record(const std::vector<Json>& steps) {
    root.write("state/cleanup/" + std::string(kCase) + ".json",
               dump_json(Json{{"at", 1}, {"steps", steps}}));
  }
  std::pair<std::size_t, std::size_t> restore(const std::string& folder) {
    auto counts = restore_cleanup(folder, kCase, 500);
    EXPECT_TRUE(counts.has_value()) << counts.error();
    return counts ? std::pair{counts->restored, counts->left}
                  : std::pair<std::size_t, std::size_t>{};
  }
  std::pair<std::size_t, std::size_t> restore() { return restore(state); }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state;
};

TEST_F(CheckedFile, AFileSwappedInBeforeTheMoveGoesBackUntouched) {
  std::string evil = root.write("apps/evil.exe", "user's");
  std::string other = root.write("apps/other", "root's");
  ASSERT_EQ(::chmod(evil.c_str(), 06777), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0660), 0);
  // The names are exchanged once the file was checked, just before it moves.
  fake.files.before_move([&] {
    fake.files.before_move(nullptr);
    ASSERT_EQ(::renameat2(AT_FDCWD, evil.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  });
  auto moved = quarantine_file(state, kCase, evil, "program file", 5);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().why, "another file took its place while it was being moved");
  EXPECT_EQ(root.read("apps/evil.exe"), "root's");
  EXPECT_EQ(mode_of(evil), 0660u);
  EXPECT_EQ(root.read("apps/other"), "user's");
  EXPECT_EQ(mode_of(other), 06777u);
  EXPECT_EQ(entries_in(qfolder()), 0u);
  EXPECT_FALSE(root.exists("state/cleanup/" + std::string(kCase) + ".json"));
}

TEST_F(CheckedFile, AFileWithMoreNamesKeepsItsModeAndSingleNamesLoseWriteAndSetId) {
  std::string linked = root.write("apps/linked.exe", "two names");
  std::string second = root.file("apps/second-name");
  ASSERT_EQ(::link(linked.c_str(), second.c_str()), 0);
  std::string single = root.write("apps/single.exe", "one name");
  ASSERT_EQ(::chmod(linked.c_str(), 04755), 0);
  ASSERT_EQ(::chmod(single.c_str(), 06775), 0);
  auto first = quarantine_file(state, kCase, linked, "program file", 5);
  auto other = quarantine_file(state, kCase, single, "program file", 5);
  ASSERT_TRUE(first.has_value()) << first.error().why;
  ASSERT_TRUE(other.has_value()) << other.error().why;
  EXPECT_EQ(mode_of(first->at("kept")), 04755u);
  EXPECT_EQ(mode_of(second), 04755u);
  EXPECT_EQ(mode_of(other->at("kept")), 0555u);
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(mode_of(single), 06775u);  // its owner and group as recorded, one name
  // Two names: the mode stays as quarantine left it (a change would reach the other name too).
  EXPECT_EQ(mode_of(linked), 04755u);
  EXPECT_EQ(root.read("apps/second-name"), "two names");
}

TEST_F(CheckedFile, SetIdBitsComeBackOnlyToTheRecordedOwnerAndGroup) {
  const std::string group = std::to_string(::getegid());
  struct Case {
    const char* what;
    mode_t quarantined;
    Json extra;
    mode_t back;
  };
  const Case cases[] = {
      // An older record, of a quarantine that took only the write bits.
      {"no perms, no owner", 06555, Json::object(), 0755},
      {"perms, no owner", 0555, {{"perms", 06755}}, 0755},
      {"recorded owner", 0555, {{"perms", 06755}, {"owner", kMe}, {"group", group}}, 06755},
      {"another owner", 0555, {{"perms", 06755}, {"owner", "99999"}, {"group", group}}, 0555},
      {"another group", 0555, {{"perms", 06755}, {"owner", kMe}, {"group", "99999"}}, 0555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string where = root.file("apps/tool.exe");
    std::filesystem::remove(where);
    record({quarantined(where, c.quarantined, c.extra)});
    EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_EQ(mode_of(where), c.back);
  }
}

TEST_F(CheckedFile, AFileGoesBackOnlyIntoAFolderOfTheRecordedOwner) {
  struct Case {
    const char* what;
    Json extra;
    bool back;
  };
  const Case cases[] = {
      {"the recorded owner", {{"folder_owner", kMe}}, true},
      {"a folder made again by another owner", {{"folder_owner", "99999"}}, false},
      {"an older step: the agent's user", Json::object(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string where = root.file("apps/tool.exe");
    std::filesystem::remove(where);
    Json step = quarantined(where, 0444, c.extra);
    record({step});
    EXPECT_EQ(restore().first, c.back ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(where), c.back);
    if (!c.back) {
      EXPECT_TRUE(std::filesystem::exists(step.at("kept").get<std::string>()));
    }
  }
}

TEST_F(CheckedFile, AFolderMadeAgainByRootTakesNoFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  std::string folder = root.file("home/u");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  std::string file = root.write("home/u/tool.exe", "his");
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  ASSERT_TRUE(quarantine_file(state, kCase, file, "program file", 5).has_value());
  std::filesystem::remove(folder);
  std::filesystem::create_directories(folder);  // root's now
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CheckedFile, ALinkUnderTheStateFolderIsNeverFollowed) {
  std::string elsewhere = root.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::string link;
  };
  const Case cases[] = {
      {"quarantine/<case>", "state/quarantine/" + std::string(kCase)},
      {"quarantine/", "state/quarantine"},
      {"cleanup/", "state/cleanup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(root.file(c.link));
    std::filesystem::remove(root.file(c.link));
    if (!testing::make_symlink(elsewhere, root.file(c.link)))
      GTEST_SKIP() << testing::kNoLinksReason;
    std::string file = root.write("apps/tool.exe", "tool");
    EXPECT_FALSE(quarantine_file(state, kCase, file, "program file", 5).has_value());
    EXPECT_EQ(root.read("apps/tool.exe"), "tool");
    EXPECT_EQ(entries_in(elsewhere), 0u);
  }
  // A record whose file lies behind a linked case folder is not put back from there.
  std::filesystem::remove_all(state);
  std::filesystem::remove(root.file("apps/tool.exe"));
  std::filesystem::create_directories(root.file("state/quarantine"));
  ASSERT_TRUE(testing::make_symlink(elsewhere, qfolder()));
  std::string kept = root.write("elsewhere/00-f", "planted");
  record({{{"do", "moved"},
           {"kind", "program file"},
           {"where", root.file("apps/tool.exe")},
           {"kept", qfolder() + "/00-f"},
           {"mode", 438},
           {"uid", 0},
           {"gid", 0}}});
  EXPECT_EQ(restore(), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_FALSE(root.exists("apps/tool.exe"));
  EXPECT_EQ(root.read("elsewhere/00-f"), "planted");
}

TEST_F(CheckedFile, AStateFolderNamedThroughALinkStillKeepsRecordsOutOfIt) {
  std::string named = root.file("named-state");
  if (!testing::make_symlink(state, named)) GTEST_SKIP() << testing::kNoLinksReason;
  // The record names the real folder, the command the link: the text differs, the folder not.
  std::string inside = join_path(state, "trusted.json");
  record({quarantined(inside, 0444)});
  EXPECT_EQ(restore(named), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_FALSE(std::filesystem::exists(inside));

  // A clean-up leaves a file in the state folder alone however the two are named.
  std::string own = root.write("state/decisions.json", "[]");
  EXPECT_FALSE(quarantine_file(named, kCase, own, "program file", 5).has_value());
  EXPECT_EQ(root.read("state/decisions.json"), "[]");
}

TEST_F(CheckedFile, TemporariesLeftByACrashAreSweptAtStart) {
  std::string old_record =
      root.write("state/cleanup/" + std::string(kCase) + ".json.0123456789ab.tmp", "{");
  std::string old_copy =
      root.write("state/quarantine/" + std::string(kCase) + "/00-a.exe.0123456789ab.tmp", "M");
  std::string kept = root.write("state/quarantine/" + std::string(kCase) + "/00-a.exe", "MZ");
  std::string record_file = root.write("state/cleanup/" + std::string(kCase) + ".json", "{}");
  // The lock of one restore of the case at a time is no temporary, however old.
  std::string lock = root.write("state/cleanup/" + std::string(kCase) + ".lock", "");
  // Written now: a writer may still be at work on it.
  sweep_cleanup_leftovers(state);
  EXPECT_TRUE(std::filesystem::exists(old_record));
  fake.clock.set_filetime(platform::native().clock->filetime_now() + 2 * 60 * 10000000LL);
  sweep_cleanup_leftovers(state);
  EXPECT_FALSE(std::filesystem::exists(old_record));
  EXPECT_FALSE(std::filesystem::exists(old_copy));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists(record_file));
  EXPECT_TRUE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace brevant
