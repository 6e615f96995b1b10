#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/linux/proc_files.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using platform::linux_backend::boot_filetime;
using platform::linux_backend::BootTimeSources;
using testing::TempFolder;

constexpr uint64_t kEpoch = 116444736000000000;
// FILETIME counts 100 ns steps, ten million a second, from 1601; kEpoch is 1970 on that scale.
// 1700000000 seconds give 133444736000000000.
constexpr uint64_t filetime(uint64_t seconds) {
  return kEpoch + seconds * 10000000;
}

// Stand-ins for /proc/stat, the boot id and /run.
struct StandIns {
  StandIns() {
    set_btime(1700000000);
    dir.write("boot_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
    // Written only so that the run folder exists before the first reading tries to keep a file
    // there.
    dir.write("run/.keep", "");
    sources = {dir.file("stat"), dir.file("boot_id"), dir.file("run")};
  }
  void set_btime(uint64_t seconds) {
    dir.write("stat",
              "cpu  1 2 3\nintr 5 6\nctxt 7\nbtime " + std::to_string(seconds) + "\nprocesses 9\n");
  }
  std::string kept_file() const {
    return dir.file("run/brevant-boot-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  }

  TempFolder dir;
  BootTimeSources sources;
};

// StandIns is a plain struct so that a test can also make further sets of its own besides the
// fixture's.
class BootTime : public ::testing::Test, public StandIns {};

TEST_F(BootTime, TheFirstReadingOfABootHoldsAfterTheClockSteps) {
  EXPECT_EQ(boot_filetime(sources), filetime(1700000000));
  struct stat info {};
  ASSERT_EQ(::stat(kept_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  set_btime(1700000042);  // the wall clock was stepped
  EXPECT_EQ(boot_filetime(sources), filetime(1700000000));

  // Another boot has another id and reads the kernel again.
  dir.write("boot_id", "11111111-2222-3333-4444-555555555555\n");
  EXPECT_EQ(boot_filetime(sources), filetime(1700000042));
}

TEST_F(BootTime, WithoutAUsableKeptFileTheKernelsReadingIsUsedAsItIsNow) {
  set_btime(1700000100);
  struct Case {
    const char* what;
    std::function<void(StandIns&)> arrange;
  };
  const std::vector<Case> cases{
      {"no folder to keep it in", [](StandIns& t) { t.sources.folder = t.dir.file("missing"); }},
      {"no boot id", [](StandIns& t) { t.sources.boot_id = t.dir.file("missing"); }},
      {"a boot id that is no id", [](StandIns& t) { t.dir.write("boot_id", "../stat\n"); }},
      {"a damaged kept file",
       [](StandIns& t) {
         t.dir.write("run/brevant-boot-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "x");
       }},
  };
  for (const Case& c : cases) {
    // A new set for each case, so no kept file or changed source carries over from the case
    // before.
    StandIns fresh;
    fresh.set_btime(1700000100);
    c.arrange(fresh);
    EXPECT_EQ(boot_filetime(fresh.sources), filetime(1700000100)) << c.what;
  }
  // With neither a btime nor a boot id the seconds count as 0, which leaves the bare epoch.
  sources.proc_stat = dir.file("missing");
  sources.boot_id = dir.file("missing");
  EXPECT_EQ(boot_filetime(sources), kEpoch);
}

}  // namespace
}  // namespace brevant
