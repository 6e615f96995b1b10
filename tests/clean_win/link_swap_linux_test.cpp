// A local user who swaps his set-id program with a hard link to a root-owned file, over and over
// while clean-ups and restores run, never gets a mode or a set-id bit onto the root-owned file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
constexpr uid_t kUser = 4242;
constexpr gid_t kUserGroup = 4343;
// Enough rounds for the swap to land between the check and the move many times over.
constexpr int kRounds = 400;

// The user's racing child: as that user, exchanges the two names in his folder until killed.
pid_t start_swapper(const std::string& folder) {
  pid_t child = ::fork();
  if (child != 0) return child;
  int at = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
  if (at < 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUser) != 0) ::_exit(1);
  while (true) (void)::renameat2(at, "evil.exe", at, "swap", RENAME_EXCHANGE);
}

TEST(LinkSwap, ARootOwnedFileNeverGainsAModeOrSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "the user's files and the victim need root to be made";
  fakes::FakePlatform fake;
  testing::TempFolder root;
  std::string state = root.file("state");
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0700);
  // The victim: root's, the user's group may write it; its folder is root's alone.
  std::string victim = root.write("vault/victim", "root's");
  ::chmod(root.file("vault").c_str(), 0700);
  ASSERT_EQ(::chown(victim.c_str(), 0, kUserGroup), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0660), 0);
  // The user's folder: his set-id program and a hard link to the victim.
  std::string folder = root.file("apps");
  std::string evil = root.write("apps/evil.exe", "user's");
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUserGroup), 0);
  ASSERT_EQ(::chown(evil.c_str(), kUser, kUserGroup), 0);
  ASSERT_EQ(::chmod(evil.c_str(), 06777), 0);
  ASSERT_EQ(::link(victim.c_str(), root.file("apps/swap").c_str()), 0);

  pid_t swapper = start_swapper(folder);
  ASSERT_GT(swapper, 0);
  int round = 0;
  for (; round < kRounds; ++round) {
    (void)quarantine_file(state, kCase, evil, "program file", 10);
    (void)restore_cleanup(state, kCase, 20);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0660) break;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(round, kRounds) << "the victim changed in round " << round;
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u) << std::oct << (st.st_mode & 07777);
}

}  // namespace
}  // namespace brevant
