// A clean-up on a real full disk: the state folder on a small file system that is full.
#include <gtest/gtest.h>

#include "clean_win/cleanup_machine.h"
#include "support/small_file_system.h"

namespace brevant {
namespace {

TEST(CleanUpRecordsFirst, AFullDiskLeavesEveryFileAndEveryEntryAsTheyWere) {
  testing::SmallFileSystem disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << testing::kNeedsRootToMount;
  fakes::FakePlatform fake;
  testing::CleanupMachine machine(fake, disk.file("state"));
  disk.fill();
  testing::expect_nothing_taken(machine, machine.clean_up(),
                                "the clean-up record could not be written: No space left on device");
}

}  // namespace
}  // namespace brevant
