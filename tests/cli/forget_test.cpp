/*
 * Runs forget against a temporary state folder and checks which files it removes and what it does
 * with programs recorded as paused. Real sleeping children are stopped first, and their process
 * state afterwards, T for stopped or S for sleeping, shows whether they were let continue. A
 * recorded program is matched by process id and start together, so the stored pair decides the
 * outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_cli.h"
#include "support/sleep_child.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::run_cli;
using testing::SleepChild;
using testing::TempFolder;

constexpr std::string_view kPlain =
    "Credential removed. Remove the device on the service as well.\n";

// Builds the record of one paused case whose members list holds a single pair of process id and
// start.
std::string paused_file(const SleepChild& child, uint64_t start) {
  return R"({"0123456789abcdef0123456789abcdef":{"at":1700000000.5,"held":false,"members":[[)" +
         std::to_string(child.pid()) + "," + std::to_string(start) + R"(]],"name":"sleep"}})";
}

TEST(ForgetCommand, WithoutPausedProgramsOnlyTheCredentialGoes) {
  TempFolder dir;
  auto run = run_cli({"--state-dir", dir.path(), "forget"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kPlain);
  EXPECT_EQ(run.err, "");

  // The first run had no credential to remove and reported the same success.
  dir.write("agent.json", R"({"server":"https://fleet.test"})");
  run = run_cli({"--state-dir", dir.path(), "forget"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kPlain);
  EXPECT_FALSE(dir.exists("agent.json"));
}

TEST(ForgetCommand, APausedProgramStillRunningWithItsStartIsLetContinue) {
  TempFolder dir;
  SleepChild child;
  ASSERT_GT(child.start(), 0u);
  child.stop();
  ASSERT_EQ(child.state_after('T'), 'T');
  dir.write("kestrane-paused.json", paused_file(child, child.start()));

  auto run = run_cli({"--state-dir", dir.path(), "forget"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Credential removed. 1 paused program(s) were let continue, since the service can no "
            "longer decide them. Remove the device on the service as well.\n");
  EXPECT_EQ(child.state_after('S'), 'S');
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));
}

TEST(ForgetCommand, AProgramWithAnotherStartIsLeftAloneAndTheFileAsItWas) {
  TempFolder dir;
  SleepChild child;
  ASSERT_GT(child.start(), 0u);
  child.stop();
  ASSERT_EQ(child.state_after('T'), 'T');
  // The same process id with a start one higher stands for an id that now belongs to another
  // process.
  const std::string file = paused_file(child, child.start() + 1);
  dir.write("kestrane-paused.json", file);

  auto run = run_cli({"--state-dir", dir.path(), "forget"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kPlain);
  // Waiting for S still yields T: the child stays stopped.
  EXPECT_EQ(child.state_after('S'), 'T');
  EXPECT_EQ(dir.read("kestrane-paused.json"), file);
}

TEST(ForgetCommand, ACredentialThatCannotBeRemovedIsAnError) {
  TempFolder dir;
  // A folder under the credential's name makes the removal fail.
  std::filesystem::create_directories(dir.file("agent.json"));
  auto run = run_cli({"--state-dir", dir.path(), "forget"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("brevant: " + dir.file("agent.json") + " cannot be removed: "))
      << run.err;
}

}  // namespace
}  // namespace brevant
