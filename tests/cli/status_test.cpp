/*
 * Runs the status command against one folder while its agent.json goes from absent to valid to
 * damaged. Each block replaces the file left by the one before, and the output is compared whole.
 */
#include <gtest/gtest.h>

#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::run_cli;
using testing::TempFolder;

TEST(StatusCommand, NotEnrolledEnrolledAndDamaged) {
  TempFolder dir;
  auto run = run_cli({"--state-dir", dir.path(), "status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(
      run.out,
      "Not enrolled with a service: this machine is protected by itself when brevant runs.\n");

  // This credential names no mode, and the output shows that report is then assumed. The next one
  // names pause and must be shown as such.
  dir.write("agent.json",
            R"({"server":"https://fleet.test","token":")" + std::string(64, 'e') + "\"}");
  run = run_cli({"--state-dir", dir.path(), "status"});
  EXPECT_EQ(run.out, "Enrolled with https://fleet.test. Mode: report.\n");
  dir.write("agent.json", R"({"mode":"pause","server":"https://fleet.test","token":")" +
                              std::string(64, 'e') + "\"}");
  run = run_cli({"--state-dir", dir.path(), "status"});
  EXPECT_EQ(run.out, "Enrolled with https://fleet.test. Mode: pause.\n");

  // An object cut short must not pass for "not enrolled": standard output stays empty and the
  // status is 1.
  dir.write("agent.json", "{");
  run = run_cli({"--state-dir", dir.path(), "status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "brevant: The saved credential is damaged. Enrol again.\n");
}

}  // namespace
}  // namespace brevant
