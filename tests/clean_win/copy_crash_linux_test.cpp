// A crash at any step of a copy across file systems, in quarantine or in restore, leaves the file
// whole in one of its places (or both) with its owner, group and bytes, never a partial copy
// under its final name; a later restore then completes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kBytes = "MZ the whole program";
constexpr std::string_view kCrossDevice = "Invalid cross-device link (os error 18)";
// More steps than a move takes: a crash point past the end means the work ran to its end.
constexpr int kMostSteps = 40;

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

std::optional<Owner> owner_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

// Runs `work` in a child process that ends (as a crash would, nothing cleaned up) at the start
// of its entry step number `step`; false when the work ended before reaching that step.
bool crash_at(fakes::FakePlatform& fake, int step, const std::function<void()>& work) {
  pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    fake.files.before_entry_step([&](std::string_view) {
      if (seen++ == step) ::_exit(0);
    });
    work();
    ::_exit(3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CopyCrash : public ::testing::Test {
 protected:
  CopyCrash() {
    // Every rename fails as across file systems, so each move copies.
    fake.files.fail("rename_no_replace", "tool.exe", std::string(kCrossDevice));
  }
  // A fresh state folder and program file; root gives the file to another user.
  void lay_out() {
    std::filesystem::remove_all(root.file("state"));
    std::filesystem::remove_all(root.file("apps"));
    state = root.file("state");
    std::filesystem::create_directories(state);
    where = root.write("apps/tool.exe", kBytes);
    ASSERT_EQ(::chmod(where.c_str(), 0750), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(root.file("apps").c_str(), 4242, 4343), 0);
      ASSERT_EQ(::chown(where.c_str(), 4242, 4343), 0);
    }
    owner = *owner_of(where);
  }
  std::string kept() const { return quarantine_folder(state, kCase) + "/00-tool.exe"; }
  // The file is whole, with its owner, in one place at least, and nothing else lies in the
  // quarantine folder.
  void expect_whole_somewhere() {
    bool at_place = std::filesystem::exists(where);
    bool in_quarantine = std::filesystem::exists(kept());
    EXPECT_TRUE(at_place || in_quarantine);
    if (at_place) {
      EXPECT_EQ(root.read("apps/tool.exe"), kBytes);
      EXPECT_EQ(owner_of(where), owner);
    }
    if (in_quarantine) {
      EXPECT_EQ(root.read("state/quarantine/" + std::string(kCase) + "/00-tool.exe"), kBytes);
      EXPECT_EQ(owner_of(kept()), owner);
    }
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(quarantine_folder(state, kCase), error)) {
      EXPECT_EQ(entry.path().string(), kept());
    }
  }
  // A restore now completes: the file at its place as it was, no record, no quarantine folder.
  void expect_restore_completes() {
    auto counts = restore_cleanup(state, kCase, 100);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(counts->left, 0u);
    EXPECT_EQ(root.read("apps/tool.exe"), kBytes);
    EXPECT_EQ(owner_of(where), owner);
    struct stat st {};
    ASSERT_EQ(::lstat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_FALSE(std::filesystem::exists(cleanup_record_path(state, kCase)));
    EXPECT_FALSE(std::filesystem::exists(quarantine_folder(state, kCase)));
  }

  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state, where;
  Owner owner{};
};

TEST_F(CopyCrash, InQuarantine) {
  int step = 0;
  for (; step < kMostSteps; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    lay_out();
    bool crashed = crash_at(
        fake, step, [&] { (void)quarantine_file(state, kCase, where, "program file", 10); });
    expect_whole_somewhere();
    expect_restore_completes();
    if (!crashed) break;
  }
  EXPECT_GT(step, 5);  // the copy's steps were all crossed
  EXPECT_LT(step, kMostSteps);
}

TEST_F(CopyCrash, InRestore) {
  int step = 0;
  for (; step < kMostSteps; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    lay_out();
    auto moved = quarantine_file(state, kCase, where, "program file", 10);
    ASSERT_TRUE(moved.has_value()) << moved.error().why;
    bool crashed = crash_at(fake, step, [&] { (void)restore_cleanup(state, kCase, 20); });
    expect_whole_somewhere();
    expect_restore_completes();
    if (!crashed) break;
  }
  EXPECT_GT(step, 5);
  EXPECT_LT(step, kMostSteps);
}

}  // namespace
}  // namespace brevant
