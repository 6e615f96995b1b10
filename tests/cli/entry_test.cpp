/*
 * Runs the program through run_cli and pins exit status, standard output and standard error
 * together. Three outcomes are kept apart: 0 with only output, 2 with the usage text as the error,
 * and 1 with one message that names the faulty option. The expected usage comes from usage_text()
 * itself, so its shape is checked on its own.
 */
#include <gtest/gtest.h>

#include "main/main.h"
#include "support/run_cli.h"

namespace brevant {
namespace {

using testing::run_cli;

std::string usage() {
  return std::string(usage_text()) + "\n";
}

TEST(Entry, VersionLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "extra"}, {"--state-dir", "x", "version"}}) {
    auto run = run_cli(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "brevant 1.2.0\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Entry, UsageForMissingOrUnknownCommands) {
  // Commands match whole and in their exact case, so RUN and runx both miss run. The word
  // processes works as the first argument but counts as unknown after --state-dir.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {""},
                                             {"RUN"},
                                             {"runx"},
                                             {"Score"},
                                             {"--state-dir", "x"},
                                             {"--state-dir", "x", "score"},
                                             {"--state-dir", "x", "processes"}}) {
    auto run = run_cli(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usage());
  }
}

TEST(Entry, UsageTextShape) {
  std::string text(usage_text());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);  // 20 lines
  EXPECT_TRUE(text.ends_with("\n  version"));
  EXPECT_EQ(text.find("score"), std::string::npos);
  EXPECT_EQ(text.find("processes"), std::string::npos);
}

TEST(Entry, OptionErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the last case --mode takes the next word as its value although it looks like an option, so
  // the message lists the allowed modes instead of asking for a value.
  const Case cases[] = {
      {{"--state-dir"}, "brevant: --state-dir needs a value.\n"},
      {{"--state-dir", "x", "run", "--mode"}, "brevant: --mode needs a value.\n"},
      {{"--state-dir", "x", "run", "--mode="},
       "brevant: --mode is one of: report, pause, decide, kill.\n"},
      {{"--state-dir", "x", "run", "--mode", "--update", "off"},
       "brevant: --mode is one of: report, pause, decide, kill.\n"},
  };
  for (const Case& c : cases) {
    auto run = run_cli(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace brevant
