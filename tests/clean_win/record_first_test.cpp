// A clean-up writes each step down before it takes it: when the record cannot be written, the
// file stays, the entry stays enabled, and the case's outcome says why.
#include <gtest/gtest.h>

#include <functional>

#include "clean_win/cleanup_machine.h"

namespace brevant {
namespace {

using testing::CleanupMachine;
using testing::expect_nothing_taken;
using testing::kCleanupCase;

// Each case breaks one thing the record depends on and then expects the same result: nothing
// taken, with a reason naming what broke.
TEST(CleanUpRecordsFirst, AStepThatCannotBeWrittenDownIsNotTaken) {
  struct Case {
    const char* what;
    // Runs after the machine is laid out and before the clean-up starts, so the failure hits the
    // clean-up and not the setup.
    std::function<void(fakes::FakePlatform&, CleanupMachine&)> spoil;
    std::string reason;
    std::string record_after;
  };
  const std::string old_record = "{\"at\":1,\"steps\":[]}";
  const Case cases[] = {
      {"the disk is full",
       [](fakes::FakePlatform& fake, CleanupMachine&) {
         fake.files.fail("write", "cleanup", "No space left on device (os error 28)");
       },
       "the clean-up record could not be written: No space left on device (os error 28)", ""},
      {"the record cannot be read",
       [&](fakes::FakePlatform& fake, CleanupMachine& machine) {
         // An earlier record exists but cannot be read. It has to survive unchanged, since
         // treating it as absent would overwrite the steps of an earlier clean-up.
         machine.root.write("state/cleanup/" + std::string(kCleanupCase) + ".json", old_record);
         fake.files.fail("read", std::string(kCleanupCase) + ".json");
       },
       "cannot be read", old_record},
      {"the state folder cannot be locked",
       [](fakes::FakePlatform& fake, CleanupMachine&) { fake.files.fail("lock", ".lock"); },
       "the state folder could not be locked", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake and a new machine for each case keep one case's failures and files out of the
    // next.
    fakes::FakePlatform fake;
    CleanupMachine machine(fake);
    c.spoil(fake, machine);
    expect_nothing_taken(machine, machine.clean_up(), c.reason);
    // Lifted so that no injected failure is in force while the record is read back.
    fake.files.clear_failures();
    EXPECT_EQ(machine.root.read("state/cleanup/" + std::string(kCleanupCase) + ".json"),
              c.record_after);
  }
}

TEST(CleanUpRecordsFirst, WithItsRecordWrittenEverythingIsTaken) {
  fakes::FakePlatform fake;
  CleanupMachine machine(fake);
  std::vector<Json> outcomes = machine.clean_up();
  // The numbers below add up: two files quarantined and two other actions make four outcomes, and
  // the record holds four steps.
  ASSERT_EQ(outcomes.size(), 4u);
  for (const Json& outcome : outcomes) EXPECT_NE(outcome.at("action"), "left") << outcome;
  EXPECT_EQ(machine.quarantined(), 2u);
  EXPECT_EQ(machine.actions.size(), 2u);
  auto record = parse_json(machine.root.read("state/cleanup/" + std::string(kCleanupCase) +
                                             ".json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("steps").size(), 4u);
}

}  // namespace
}  // namespace brevant
