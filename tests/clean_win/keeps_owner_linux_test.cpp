// A quarantined file of another user comes back as it was: his, with its group and permission
// bits, also when it had to be copied across file systems, and the folders the put-back makes
// again take the owner and mode of the folder above them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clean_win/clean_win.h"
#include "fakes/fake_platform.h"
#include "support/owner_of.h"
#include "support/small_file_system.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = "0123456789abcdef0123456789abcdef";
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

using testing::Owner;
using testing::owner_of;

void give(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(QuarantineOwner, OwnerGroupAndModeComeBackAlsoAcrossFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  testing::SmallFileSystem other(1024 * 1024);
  if (!other.mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
  testing::TempFolder disk;
  struct Case {
    const char* what;
    std::string area;  // where the user's files are; the state folder is on `disk`
  };
  const Case cases[] = {
      {"on one file system", disk.file("area")},
      {"across file systems", other.file("area")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakePlatform fake;
    std::string state = disk.file(std::string("state ") + c.what);
    std::filesystem::create_directories(state);
    std::string home = c.area + "/home";
    std::string folder = home + "/u/app";
    std::filesystem::create_directories(folder);
    give(home, 0751);
    give(home + "/u", 0700);
    give(folder, 0770);
    std::string file = folder + "/tool.exe";
    { std::ofstream(file) << "his tool"; }
    give(file, 0664);

    auto step = quarantine_file(state, kCase, file, "program file", 10);
    ASSERT_TRUE(step.has_value()) << step.error().why;
    EXPECT_EQ(owner_of(step->at("kept")), (Owner{kUser, kGroup, 0444}));

    // The folders it lay in are gone; the put-back makes them again like the one above.
    std::filesystem::remove_all(home + "/u");
    auto counts = restore_cleanup(state, kCase, 20);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->restored, 1u);
    EXPECT_EQ(owner_of(file), (Owner{kUser, kGroup, 0664}));
    EXPECT_EQ(owner_of(home + "/u"), (Owner{kUser, kGroup, 0751}));
    EXPECT_EQ(owner_of(folder), (Owner{kUser, kGroup, 0751}));
    std::ifstream back(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "his tool");
  }
}

}  // namespace
}  // namespace brevant
