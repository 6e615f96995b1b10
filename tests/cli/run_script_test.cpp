// The README's first command, scripts/run, as a newcomer runs it: whatever the user's umask, the
// state folder it makes is the owner's alone and brevant accepts it; a folder already there is
// left as it is. The package and build steps are stand-ins here (the real build is the one under
// test), so only the script's own lines run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::TempFolder;

// A copy of the checkout's run script beside stand-in set-up and build steps that do nothing,
// and the built program where the script looks for it.
void make_checkout(const TempFolder& checkout) {
  fs::create_directories(checkout.file("scripts"));
  fs::copy_file(std::string(BREVANT_SOURCE_DIR) + "/scripts/run", checkout.file("scripts/run"));
  for (const char* step : {"scripts/setup", "scripts/build"}) {
    checkout.write(step, "#!/bin/sh\nexit 0\n");
    fs::permissions(checkout.file(step), fs::perms::owner_all);
  }
  fs::create_directories(checkout.file("build"));
  fs::create_symlink(BREVANT_BINARY, checkout.file("build/brevant"));
}

unsigned mode_bits(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return 0;
  return facts.st_mode & 07777;
}

TEST(RunScript, MakesItsStateFolderOwnerOnlyWhateverTheUmask) {
  struct Case {
    const char* umask;
    unsigned existing;  // the mode of a state folder made before the run; 0: none
    unsigned expected;
  };
  const Case cases[] = {
      {"002", 0, 0700},
      {"022", 0, 0700},
      {"000", 0, 0700},
      {"002", 0750, 0750},  // the owner's own choice, which brevant accepts, stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    TempFolder checkout;
    make_checkout(checkout);
    if (c.existing != 0) {
      fs::create_directory(checkout.file("state"));
      ASSERT_EQ(::chmod(checkout.file("state").c_str(), c.existing), 0);
    }
    auto run = run_program("/bin/sh", {"-c", std::string("umask ") + c.umask + "; exec \"$0\" status",
                                       checkout.file("scripts/run")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.out,
        "Not enrolled with a service: this machine is protected by itself when brevant runs.\n");
    EXPECT_EQ(mode_bits(checkout.file("state")), c.expected)
        << std::oct << mode_bits(checkout.file("state"));
  }
}

}  // namespace
}  // namespace brevant
