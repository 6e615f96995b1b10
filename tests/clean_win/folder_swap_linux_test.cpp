// A second user keeps swapping his folder with a link to a private folder while the agent
// quarantines and puts back a file of his, many times over: no try ever takes the private file
// or leaves anything in the private folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "clean_win/cleanup_machine.h"

namespace brevant {
namespace {

// Tries of the race; the fault this guards against won about one try in ten.
constexpr int kTries = 300;

// Swaps `a` and `b` (a folder and a link) over and over, in a child of its own that ends with
// the object.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b) : child_(::fork()) {
    if (child_ == 0) {
      for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  ~Swapper() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  bool started() const { return child_ > 0; }

 private:
  pid_t child_;
};

std::string case_id(int n) {
  std::string hex = "0123456789abcdef0123456789abcdef";
  std::string number = std::to_string(n);
  return hex.substr(0, hex.size() - number.size()) + number;
}

TEST(FolderSwap, ARacingLinkNeverReachesThePrivateFolder) {
  fakes::FakePlatform fake;
  testing::UserAndPrivateFolders places(fake);
  const testing::TempFolder& root = places.root;
  const std::string& state = places.state;
  // The user's folder, whichever name it has at the moment.
  int user_folder = ::open(root.file("pd/user/Temp").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(user_folder, 0);
  std::filesystem::create_directory_symlink(root.file("private"), root.file("pd/user/swap"));
  std::optional<Swapper> swapper;
  swapper.emplace(root.file("pd/user/Temp"), root.file("pd/user/swap"));
  ASSERT_TRUE(swapper->started());

  int moved = 0;
  for (int i = 0; i < kTries; ++i) {
    int made = ::openat(user_folder, "a.exe", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::write(made, "user's", 6), 6);
    ::close(made);
    std::string id = case_id(i);
    auto step = quarantine_file(state, id, root.file("pd/user/Temp/a.exe"), "program file", i);
    if (!step) continue;
    ++moved;
    EXPECT_EQ(root.read("state/quarantine/" + id + "/00-a.exe"), "user's") << i;
    ASSERT_TRUE(restore_cleanup(state, id, i).has_value());
  }
  swapper.reset();
  ::close(user_folder);

  EXPECT_GT(moved, 0);  // the race was run, not refused every time
  places.expect_private_untouched();
}

}  // namespace
}  // namespace brevant
