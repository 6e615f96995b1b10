/*
 * Checks release_all_paused, which needs no watch state: it takes a folder, reads the
 * paused-programs file there and resumes the suspended members it names. Each test sets up the
 * process table and the file separately, so the two can disagree.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "support/case_ids.h"
#include "support/temp_folder.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using fakes::FakeProcess;
using testing::id;
using testing::TempFolder;

// The start follows from the pid, so the file must name 31011 with 36011 to mean this process.
void run(fakes::FakePlatform& fake, uint32_t pid, std::string name = "forgot.exe") {
  fake.processes.add(FakeProcess{.pid = pid,
                                 .parent = 1,
                                 .name = std::move(name),
                                 .path = "C:\\x\\forgot.exe",
                                 .start = 5000 + pid,
                                 .suspend_count = 1});
}

TEST(ReleaseAllPaused, WithoutAFileNothingIsLooked) {
  fakes::FakePlatform fake;
  TempFolder dir;
  run(fake, 31001);
  EXPECT_EQ(release_all_paused(dir.path()), 0u);
  EXPECT_TRUE(fake.processes.queries("image").empty());
  EXPECT_EQ(fake.processes.get(31001)->suspend_count, 1);
}

TEST(ReleaseAllPaused, CasesWithARunningMemberAreLetGoAndCounted) {
  fakes::FakePlatform fake;
  TempFolder dir;
  run(fake, 31011);
  run(fake, 4242);  // the command's own process
  run(fake, 4, "System");
  dir.write("kestrane-paused.json",
            "{\"" + id(1) + "\":{\"members\":[[31011,36011],[31012,1]],\"name\":\"forgot.exe\"}," +
                "\"" + id(2) + "\":{\"members\":[[31013,36013]]}," +         // all gone
                "\"" + id(3) + "\":{\"members\":[[4242,9242],[4,5004]]}}");  // never acted on
  // The count is of cases, not of resumed processes: the third case counts because its members are
  // running, though both stay suspended, while the second has none left.
  EXPECT_EQ(release_all_paused(dir.path()), 2u);
  EXPECT_EQ(fake.processes.get(31011)->suspend_count, 0);
  EXPECT_EQ(fake.processes.get(4242)->suspend_count, 1);
  EXPECT_EQ(fake.processes.get(4)->suspend_count, 1);
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));
}

}  // namespace
}  // namespace brevant
