// `run` refusing its options and a damaged credential: nothing here starts the watch.
#include <gtest/gtest.h>

#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::CliOptions;
using testing::run_cli;
using testing::TempFolder;

// Rows with two bad options pin the order of the checks: --clean yes with --update maybe must name
// only --clean, and --learn abc with --mode fast only --learn. The rows share one state folder, so
// the file checks after the loop cover them all.
TEST(RunCommand, RefusesBadOptionsInOrderBeforeAnythingStarts) {
  TempFolder dir;
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // A general C number parser would take several of these values: nan, inf, " 5" with its leading
  // space, 0x10 as 16 and 0x1p4 as 1 * 2^4 = 16. One that stops at the first odd character would
  // read 16h as 16.
  const std::string learn = "brevant: --learn is a number of hours, 0 for none.\n";
  for (const Row& row : std::vector<Row>{
           {{"--clean", "yes"}, "brevant: --clean is on or off.\n"},
           {{"--clean", "yes", "--update", "maybe"}, "brevant: --clean is on or off.\n"},
           {{"--update", "maybe"}, "brevant: --update is on or off.\n"},
           {{"--learn", "-1"}, learn},
           {{"--learn", "abc"}, learn},
           {{"--learn", "nan"}, learn},
           {{"--learn", "inf"}, learn},
           {{"--learn", " 5"}, learn},
           {{"--learn", "abc", "--mode", "fast"}, learn},
           // Plain decimal only; an invalid mode after it keeps a wrongly accepted value from
           // starting the watch.
           {{"--learn", "0x10", "--mode", "fast"}, learn},
           {{"--learn", "0x1p4", "--mode", "fast"}, learn},
           {{"--learn", "16h", "--mode", "fast"}, learn},
           {{"--learn", "1e3x", "--mode", "fast"}, learn},
           {{"--mode", "fast"}, "brevant: --mode is one of: report, pause, decide, kill.\n"},
           {{"--mode", "Kill"}, "brevant: --mode is one of: report, pause, decide, kill.\n"},
       }) {
    std::vector<std::string> args = {"--state-dir", dir.path(), "run"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto run = run_cli(args);
    EXPECT_EQ(run.status, 1) << row.args[0];
    EXPECT_EQ(run.out, "") << row.args[0];
    // The whole error text is compared, so a second complaint about the row's other option would
    // fail here too.
    EXPECT_EQ(run.err, row.error) << row.args[0];
  }
  // Nothing was created in the state folder.
  EXPECT_FALSE(dir.exists("standalone.json"));
  EXPECT_FALSE(dir.exists("settled.json"));
}

TEST(RunCommand, TheLearningHoursFromTheEnvironmentArePlainDecimalToo) {
  TempFolder dir;
  for (std::string value : {"0x10", "16 hours"}) {
    // The invalid mode again ends the run if the value is wrongly accepted; the error would then
    // name --mode instead of --learn.
    auto run = run_cli({"--state-dir", dir.path(), "run", "--mode", "fast"},
                       CliOptions{{{"BREVANT_LEARN_HOURS", value}}});
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_EQ(run.err, "brevant: --learn is a number of hours, 0 for none.\n") << value;
  }
}

TEST(RunCommand, AnEnrolledMachineStillHasItsOptionsChecked) {
  TempFolder dir;
  dir.write("agent.json", R"({"mode":"pause","server":"https://fleet.test","token":")" +
                              std::string(64, 'e') + "\"}");
  // The mode is checked before the credential is read.
  auto run = run_cli({"--state-dir", dir.path(), "run", "--mode", "slow"});
  EXPECT_EQ(run.err, "brevant: --mode is one of: report, pause, decide, kill.\n");

  // A lone brace is not complete JSON. The mode is valid this time, so the run gets as far as the
  // credential.
  dir.write("agent.json", "{");
  run = run_cli({"--state-dir", dir.path(), "run", "--mode", "report"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "brevant: The saved credential is damaged. Enrol again.\n");
  // A damaged credential must not make the run fall back to watching by itself, which would leave
  // a salt file here.
  EXPECT_FALSE(dir.exists("standalone.json"));
}

TEST(RunCommand, AStateFolderThatCannotBeMadeStopsTheRun) {
  TempFolder dir;
  dir.write("file", "");
  // A path below a regular file cannot be created even by root, whom permission bits would not
  // stop.
  std::string folder = dir.file("file") + "/state";
  auto run = run_cli({"--state-dir", folder, "run", "--mode", "report", "--update", "off"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "brevant: the state folder " + folder + " cannot be written.\n");
}

}  // namespace
}  // namespace brevant
